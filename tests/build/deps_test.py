#!/usr/bin/env python3
"""Checks that each target under src/ declares exactly the packages and layers
its files include: PUBLIC when one of its headers includes them, PRIVATE when
only its .cpp files do, none it never includes; and that no platform layer
(src/<layer>) includes a package (src/internal/<pkg>).

--manifest FILE --root DIR checks the tree at DIR against the targets CMake
wrote to FILE (lines "target|source|link|interface<TAB>name<TAB>value...").
--fixtures runs the check on small trees made here, each with a known fault,
so a check that has stopped finding faults fails too."""

import argparse
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
# Our stand-ins for libraries opened on first use: a file that includes the
# library's header must link the stand-in, or the library itself (the
# terminal server, a program of its own, links libmicrohttpd).
STANDINS = {"microhttpd.h": "orvane_mhd", "vterm.h": "orvane_vterm", "sqlite3.h": "orvane_sqlite"}
STANDINS.update({f"openssl/{h}.h": "orvane_openssl" for h in ("crypto", "err", "evp", "rand", "sha", "ssl", "x509v3")})
LIBRARIES = {"orvane_mhd": "PkgConfig::MHD", "orvane_vterm": "PkgConfig::VTERM", "orvane_sqlite": "PkgConfig::SQLITE3",
             "orvane_openssl": "OpenSSL::Crypto"}
HEADER = (".h", ".hpp")


def read_manifest(text):
    targets = {}
    for line in text.splitlines():
        if not line:
            continue
        kind, name, *rest = line.split("\t")
        if kind == "target":
            targets[name] = {"type": rest[0], "dir": rest[1], "sources": [], "link": [], "interface": []}
        else:
            targets[name][{"source": "sources", "link": "link", "interface": "interface"}[kind]].append(rest[0])
    return targets


def declared(t):
    """(public, private) orvane targets a target declares."""
    plain = lambda xs: {x for x in xs if x.startswith("orvane_")}
    link, iface = plain(t["link"]), plain(t["interface"])
    if t["type"] == "INTERFACE_LIBRARY":
        return iface, set()
    return link & iface, link - iface


def check(root, targets):
    root = os.path.abspath(root)
    src = os.path.join(root, "src")
    errors = []
    # Which target owns each file: its sources, and the headers beside them
    # (a header goes to the target with a source of the same stem, else to
    # the one library in its folder).
    owner = {}
    for name, t in targets.items():
        for s in t["sources"]:
            if s.startswith("$<") or s.endswith("-NOTFOUND"):
                continue
            p = os.path.normpath(s if os.path.isabs(s) else os.path.join(t["dir"], s))
            owner[p] = name
    by_dir = {}
    for name, t in targets.items():
        if t["type"].endswith("_LIBRARY"):
            by_dir.setdefault(os.path.normpath(t["dir"]), []).append(name)
    for d, names in by_dir.items():
        for f in sorted(os.listdir(d)):
            p = os.path.join(d, f)
            if not f.endswith(HEADER) or p in owner:
                continue
            stem = os.path.splitext(p)[0]
            same = [n for n in names if any(os.path.splitext(s)[0] == stem for s, o in owner.items() if o == n)]
            if len(same) == 1:
                owner[p] = same[0]
            elif len(names) == 1:
                owner[p] = names[0]
            else:
                errors.append(f"{os.path.relpath(p, root)}: no one target owns this header")
    files = {}
    for p, name in owner.items():
        files.setdefault(name, []).append(p)

    for name in sorted(targets):
        public, private = declared(targets[name])
        used_by_header, used = set(), set()
        for p in sorted(files.get(name, [])):
            rel = os.path.relpath(p, root)
            try:
                text = open(p, encoding="utf-8").read()
            except OSError:
                continue
            is_layer = not os.path.relpath(p, src).startswith(("internal" + os.sep, "cmd" + os.sep))
            for quote, inc in INCLUDE.findall(text):
                if quote == "<":
                    dep = STANDINS.get(inc)
                    if LIBRARIES.get(dep) in targets[name]["link"] + targets[name]["interface"]:
                        continue
                else:
                    path = os.path.normpath(os.path.join(src, inc))
                    if not os.path.exists(path):
                        path = os.path.normpath(os.path.join(os.path.dirname(p), inc))
                    dep = owner.get(path)
                    if is_layer and inc.startswith("internal/"):
                        errors.append(f'{rel}: includes "{inc}": a platform layer includes no package')
                if not dep or dep == name:
                    continue
                used.add(dep)
                if p.endswith(HEADER):
                    used_by_header.add(dep)
                if dep not in public and dep not in private:
                    errors.append(f'{rel}: includes "{inc}" of {dep}, which {name} does not declare')
                elif p.endswith(HEADER) and dep not in public:
                    errors.append(f'{rel}: header includes "{inc}" of {dep}, which {name} declares only PRIVATE')
        for dep in sorted((public | private) - used):
            errors.append(f"{name}: declares {dep}, which none of its files includes")
        for dep in sorted(public & used - used_by_header):
            errors.append(f"{name}: declares {dep} PUBLIC, but only its .cpp files include it (PRIVATE)")
    return errors


def check_real(manifest, root):
    targets = read_manifest(open(manifest, encoding="utf-8").read())
    # A manifest that lost its targets would pass vacuously: every folder
    # with a CMakeLists.txt must have its target.
    missing = []
    for base in ("src", os.path.join("src", "internal")):
        for d in sorted(os.listdir(os.path.join(root, base))):
            if d != "internal" and os.path.exists(os.path.join(root, base, d, "CMakeLists.txt")):
                if "orvane_" + d not in targets:
                    missing.append(f"{base}/{d}: no target orvane_{d} in the manifest")
    errors = missing + check(root, targets)
    for e in errors:
        print(e)
    print(f"{len(targets)} targets checked, {len(errors)} faults")
    return 1 if errors else 0


# Fixture trees: each row is the files of a small tree, its targets (name:
# "PUBLIC deps | PRIVATE deps") and the faults the check must report.
FIXTURE_FILES = {
    "src/errors/errors.h": "",
    "src/errors/errors.cpp": '#include "errors/errors.h"\n',
    "src/internal/util/util.h": '#include "errors/errors.h"\n',
    "src/internal/util/util.cpp": '#include "internal/util/util.h"\n',
    "src/internal/app/app.h": '#include "internal/util/util.h"\n',
    "src/internal/app/app.cpp": '#include "internal/app/app.h"\n#include <microhttpd.h>\n',
    "src/lazyload/microhttpd.cpp": "#include <microhttpd.h>\n",
}
GOOD = {"errors": "|", "util": "orvane_errors|", "app": "orvane_util|orvane_mhd", "mhd": "|"}
FIXTURES = [
    ("sound tree", {}, {}, []),
    ("a .cpp includes a package not declared",
     {"src/internal/app/app.cpp": '#include "internal/app/app.h"\n#include "errors/errors.h"\n#include <microhttpd.h>\n'},
     {}, ['src/internal/app/app.cpp: includes "errors/errors.h" of orvane_errors, which orvane_app does not declare']),
    ("a header includes one declared PRIVATE", {}, {"app": "|orvane_util orvane_mhd"},
     ['src/internal/app/app.h: header includes "internal/util/util.h" of orvane_util, which orvane_app declares only PRIVATE']),
    ("a declared dep nobody includes", {}, {"util": "orvane_errors|orvane_mhd"},
     ["orvane_util: declares orvane_mhd, which none of its files includes"]),
    ("a PUBLIC dep only .cpp files include", {}, {"app": "orvane_util orvane_mhd|"},
     ["orvane_app: declares orvane_mhd PUBLIC, but only its .cpp files include it (PRIVATE)"]),
    ("a library's header without its stand-in", {}, {"app": "orvane_util|"},
     ['src/internal/app/app.cpp: includes "microhttpd.h" of orvane_mhd, which orvane_app does not declare']),
    ("a layer includes a package",
     {"src/errors/errors.cpp": '#include "errors/errors.h"\n#include "internal/util/util.h"\n'},
     {"errors": "|orvane_util"},
     ['src/errors/errors.cpp: includes "internal/util/util.h": a platform layer includes no package']),
]
FIXTURE_TARGETS = {"errors": ("src/errors", ["errors.cpp"]), "util": ("src/internal/util", ["util.cpp"]),
                   "app": ("src/internal/app", ["app.cpp"]), "mhd": ("src/lazyload", ["microhttpd.cpp"])}


def run_fixtures():
    failed = 0
    for title, files, deps, want in FIXTURES:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in {**FIXTURE_FILES, **files}.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                open(os.path.join(root, rel), "w", encoding="utf-8").write(text)
            lines = []
            for short, spec in {**GOOD, **deps}.items():
                d, sources = FIXTURE_TARGETS[short]
                name = "orvane_" + short
                lines.append(f"target\t{name}\tSTATIC_LIBRARY\t{os.path.join(root, d)}")
                lines += [f"source\t{name}\t{s}" for s in sources]
                pub, priv = (x.split() for x in spec.split("|"))
                lines += [f"link\t{name}\t{x}" for x in pub + priv]
                lines += [f"interface\t{name}\t{x}" for x in pub]
                lines += [f"interface\t{name}\t$<LINK_ONLY:{x}>" for x in priv]
            got = check(root, read_manifest("\n".join(lines)))
        if got != want:
            failed += 1
            print(f"FAIL {title}:\n  want {want}\n  got  {got}")
        else:
            print(f"ok   {title}")
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--manifest")
    ap.add_argument("--root")
    ap.add_argument("--fixtures", action="store_true")
    a = ap.parse_args()
    if a.fixtures:
        return run_fixtures()
    return check_real(a.manifest, a.root)


if __name__ == "__main__":
    sys.exit(main())
