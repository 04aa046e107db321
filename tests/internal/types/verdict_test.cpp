/*
 * Checks that a Verdict keeps its first answer and gives it out both ways, through the OnGiven
 * callback and through WaitFor. An accepted verdict reads as nullopt, a refused one as its reason.
 * The callbacks write to locals of the test body, captured by reference, so the Verdict must be
 * answered while those are in scope.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/types/messages.h"

namespace orvane::types {
namespace {

using Refusal = std::optional<std::string>;

// Whoever answers, and whenever the callback was set, it is told once, with
// the first answer.
TEST(Verdict, OnGivenIsToldTheFirstAnswerOnceWhicheverComesFirst) {
  struct Case {
    const char* name;
    bool callbackFirst;
    std::function<void(Verdict&)> answer;
    Refusal want;
  };
  const Case cases[] = {
      {"accepted, then told", false, [](Verdict& v) { v.Accept(); }, std::nullopt},
      {"told, then accepted", true, [](Verdict& v) { v.Accept(); }, std::nullopt},
      {"refused, then told", false, [](Verdict& v) { v.Refuse("no"); }, "no"},
      {"told, then refused", true, [](Verdict& v) { v.Refuse("no"); }, "no"},
      {"second answer ignored", true, [](Verdict& v) { v.Refuse("first"); v.Accept(); v.Refuse("x"); }, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v;
    std::vector<Refusal> told;
    if (c.callbackFirst) v.OnGiven([&](Refusal r) { told.push_back(r); });
    c.answer(v);
    if (!c.callbackFirst) v.OnGiven([&](Refusal r) { told.push_back(r); });
    EXPECT_EQ(told, std::vector<Refusal>{c.want});
    // A wait of zero is enough, as the answer is already in. The outer optional says whether there
    // is one, the inner holds the refusal.
    auto waited = v.WaitFor(std::chrono::milliseconds(0));
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(*waited, c.want);
  }
}

TEST(Verdict, OnGivenRunsOnTheThreadThatAnswers) {
  Verdict v;
  std::thread::id where;
  v.OnGiven([&](Refusal) { where = std::this_thread::get_id(); });
  std::thread answerer([&] { v.Accept(); });
  // Taken before join(), after which the thread object no longer has an id.
  const auto answererId = answerer.get_id();
  answerer.join();
  EXPECT_EQ(where, answererId);
}

}  // namespace
}  // namespace orvane::types
