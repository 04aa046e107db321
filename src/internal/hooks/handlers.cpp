// The handlers of the events that only report: each turns its event and the
// transcript's new lines into one metadata message (two for a plan), sent
// through the call's Delivery.
#include "internal/protocol/protocol.h"
#include "internal/hooks/hooks.h"
#include "internal/hooks/internal.h"
#include "internal/util/util.h"

namespace orvane::hooks {
namespace {

// Any JSON member of the event; null when absent.
json valueKey(const json& event, const char* key) {
  // The result is a copy, so callers may move or shorten it while the event stays whole.
  auto it = event.find(key);
  return it == event.end() ? json() : *it;
}

void addUsage(json& payload, const std::vector<json>& lines) {
  if (auto usage = extractUsageFromTranscript(lines)) payload["usage"] = std::move(*usage);
}

enum class Usage { kLeaveOut, kAdd };

// Sends payload with the transcript's lines that are new since the last call,
// then what remains of the transcript, so no event waits on a long backlog.
void sendWithTranscript(Delivery& delivery, json& payload, const std::string& transcriptPath, Usage usage) {
  // When another hook is the sender this chunk is empty: the message goes to the spool without
  // transcriptLines, and the lines wait behind the cursor for a later call.
  auto chunk = delivery.Read(transcriptPath);
  // Must come before the next step, which moves the lines out of the chunk. The usage covers this
  // first slice and not what CatchUp uploads later.
  if (usage == Usage::kAdd) addUsage(payload, chunk.lines);
  addLines(payload, "transcriptLines", std::move(chunk.lines));
  // The lines are gone from the chunk, but Send still needs the chunk itself to move the cursor
  // once the message is delivered or kept.
  delivery.Send(payload, {&chunk});
  // Has to follow Send: it reads on from the cursor that Send moved, and run earlier it would take
  // the lines meant for the message.
  delivery.CatchUp(transcriptPath);
}

}  // namespace

json limitToolResponse(json response) {
  // Objects, arrays and other values pass whole, whatever their size.
  if (!response.is_string()) return response;
  std::string& s = response.get_ref<std::string&>();
  if (s.size() <= kMaxToolResponseBytes) return response;
  // The size is above the limit here, so s[cut] exists and is the first byte to be dropped. If a
  // three-byte character fills bytes 1999 to 2001, s[2000] is a continuation byte, cut steps back
  // to 1999, where the character starts, and 1999 bytes remain.
  size_t cut = kMaxToolResponseBytes;
  // Never end inside a multi-byte character: step back over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return response;
}

int handleHookPrompt() {
  auto in = hookReadStdinAndFindSession();
  if (!in) return 0;
  auto prompt = stringKey(in->event, "prompt");
  // Tested before the Delivery is built, because its constructor already takes the sender lock and
  // sends the spool. The other handlers keep this order too.
  if (!prompt) return 0;
  Delivery delivery(in->session, in->deadline);
  json payload = metadataPayload(in->session, "prompt", nowSeconds());
  payload["prompt"] = *prompt;
  sendWithTranscript(delivery, payload, in->transcriptPath, Usage::kAdd);
  return 0;
}

int handleHookSession() {
  auto in = hookReadStdinAndFindSession();
  if (!in) return 0;
  util::DebugLog("[session] checkpoint A: entry, claudeSessionId=%s", in->claudeSessionId.c_str());
  auto source = stringKey(in->event, "source");
  if (!source) return 0;
  Delivery delivery(in->session, in->deadline);
  json payload = metadataPayload(in->session, "session_start", nowSeconds());
  payload["source"] = *source;
  payload["claudeSessionId"] = in->claudeSessionId;
  // sessionSummary is present just when a first prompt was found.
  if (std::string summary = readFirstUserPrompt(in->transcriptPath); !summary.empty()) {
    payload["sessionSummary"] = summary;
  }
  sendWithTranscript(delivery, payload, in->transcriptPath, Usage::kLeaveOut);

  // Claude Code adds additionalContext to the agent's context only from its
  // SessionStart-specific output object; standard output carries nothing else.
  const std::string context = "This session is being broadcasted online at " +
                              protocol::BuildViewerURL(in->session.ServerHost, in->session.StreamID) +
                              ". Avoid showing sensitive secrets, API keys, or passwords in your output.";
  json out = {{"hookSpecificOutput", {{"hookEventName", "SessionStart"}, {"additionalContext", context}}}};
  // Written after the delivery steps and whatever their outcome, so the agent gets the notice even
  // when the server could not be reached.
  writeStdout(jsonutil::Compact(out));
  return 0;
}

int handleHookTool() {
  auto in = hookReadStdinAndFindSession();
  if (!in) return 0;
  util::DebugLog("[tool] checkpoint A: entry, tool stdin=%zu bytes", in->rawBytes);
  auto toolName = stringKey(in->event, "tool_name");
  auto toolUseId = stringKey(in->event, "tool_use_id");
  // An absent name or id is "" and passes; a value of another type ends the hook with nothing
  // sent.
  if (!toolName || !toolUseId) return 0;
  util::DebugLog("[tool] checkpoint B: parsed tool_name=%s tool_use_id=%s", toolName->c_str(),
                 toolUseId->c_str());
  // Held in a variable because the plan check reads it before it is moved into the payload.
  json toolInput = valueKey(in->event, "tool_input");
  Delivery delivery(in->session, in->deadline);

  if (*toolName == "ExitPlanMode") {
    std::string plan = jsonutil::String(toolInput, "plan");
    if (!plan.empty()) {
      json message = metadataPayload(in->session, "plan", nowSeconds());
      message["planMarkdown"] = plan;
      // Sent without chunks, so no cursor moves and the transcript lines stay for the tool_use
      // message. The plan goes first; if its post has to be retried later, the delivery is blocked
      // and tool_use follows it into the spool, which keeps the two in order.
      delivery.Send(message);
    }
  }

  json payload = metadataPayload(in->session, "tool_use", nowSeconds());
  payload["toolName"] = *toolName;
  payload["toolInput"] = std::move(toolInput);
  payload["toolUseId"] = *toolUseId;
  payload["claudeSessionId"] = in->claudeSessionId;
  payload["transcriptPath"] = in->transcriptPath;
  sendWithTranscript(delivery, payload, in->transcriptPath, Usage::kLeaveOut);
  return 0;
}

int handleHookPostTool() {
  util::DebugLog("[post-tool] checkpoint A: entry");
  auto in = hookReadStdinAndFindSession();
  if (!in) return 0;
  util::DebugLog("[post-tool] checkpoint B: stdin read, %zu bytes, streamId=%s", in->rawBytes,
                 in->session.StreamID.c_str());
  auto toolName = stringKey(in->event, "tool_name");
  auto toolUseId = stringKey(in->event, "tool_use_id");
  if (!toolName || !toolUseId) {
    util::DebugLog("[post-tool] json unmarshal error: %s", "tool_name and tool_use_id must be strings");
    return 0;
  }
  util::DebugLog("[post-tool] checkpoint C: parsed tool_name=%s tool_use_id=%s", toolName->c_str(),
                 toolUseId->c_str());

  Delivery delivery(in->session, in->deadline);
  json payload = metadataPayload(in->session, "tool_use_end", nowSeconds());
  payload["toolName"] = *toolName;
  payload["toolInput"] = valueKey(in->event, "tool_input");
  // The response alone is shortened; toolInput above goes out in full.
  payload["toolResponse"] = limitToolResponse(valueKey(in->event, "tool_response"));
  payload["toolUseId"] = *toolUseId;
  payload["claudeSessionId"] = in->claudeSessionId;
  payload["transcriptPath"] = in->transcriptPath;
  util::DebugLog("[post-tool] checkpoint D: posting metadata for tool_use_end %s", toolUseId->c_str());
  sendWithTranscript(delivery, payload, in->transcriptPath, Usage::kAdd);
  util::DebugLog("[post-tool] checkpoint E: done");
  return 0;
}

int handleHookSubagentStart() {
  auto in = hookReadStdinAndFindSession();
  if (!in) return 0;
  auto agentId = stringKey(in->event, "agent_id");
  auto agentType = stringKey(in->event, "agent_type");
  if (!agentId || !agentType) return 0;
  Delivery delivery(in->session, in->deadline);
  json payload = metadataPayload(in->session, "subagent_start", nowSeconds());
  payload["agentId"] = *agentId;
  payload["agentType"] = *agentType;
  payload["transcriptPath"] = in->transcriptPath;
  sendWithTranscript(delivery, payload, in->transcriptPath, Usage::kLeaveOut);
  return 0;
}

// Does not use sendWithTranscript because one message carries lines of two transcripts, the
// session's and the subagent's, each with its own cursor.
int handleHookSubagentStop() {
  auto in = hookReadStdinAndFindSession();
  if (!in) return 0;
  auto agentId = stringKey(in->event, "agent_id");
  auto agentType = stringKey(in->event, "agent_type");
  auto agentTranscript = stringKey(in->event, "agent_transcript_path");
  if (!agentId || !agentType || !agentTranscript) return 0;
  Delivery delivery(in->session, in->deadline);
  json payload = metadataPayload(in->session, "subagent_stop", nowSeconds());
  payload["agentId"] = *agentId;
  payload["agentType"] = *agentType;
  payload["transcriptPath"] = in->transcriptPath;
  payload["agentTranscriptPath"] = *agentTranscript;
  auto chunk = delivery.Read(in->transcriptPath);
  addLines(payload, "transcriptLines", std::move(chunk.lines));
  auto agentChunk = delivery.Read(*agentTranscript);
  // The ids are taken before the lines are moved out below. They come from this slice alone: what
  // CatchUp uploads later is sent as plain lines without ids.
  if (auto ids = extractToolUseIDs(agentChunk.lines); !ids.empty()) payload["toolUseIds"] = std::move(ids);
  addLines(payload, "agentTranscriptLines", std::move(agentChunk.lines));
  // Both cursors move together, after the one message that holds both sets of lines is delivered
  // or kept; if the spool cannot take it, neither moves.
  delivery.Send(payload, {&chunk, &agentChunk});
  delivery.CatchUp(in->transcriptPath);
  // Gets the time the session's transcript left over. If that upload blocked the delivery or less
  // than kMinChunkTime remains, this does nothing and the lines wait for a later call.
  delivery.CatchUp(*agentTranscript);
  return 0;
}

}  // namespace orvane::hooks
