#!/usr/bin/env python3
"""Finds the co_await expressions that GCC 12 compiles into a double free.

Run by scripts/check-coawait.sh, which says why this check exists. Steps:
the matcher (matcher.q) must report exactly the planted lines of shapes.cpp,
for the Linux and the Windows target; shapes.cpp built by the project's
compiler with AddressSanitizer must crash in exactly the cases marked so;
then every translation unit that holds a co_await, in its own file or in a
project header, is searched, and each site found is printed as
file:line:column and the expression.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HERE = ROOT / "scripts" / "coawait"
MATCHER = HERE / "matcher.q"
SHAPES = HERE / "shapes.cpp"
CLANG_QUERY = "clang-query-19"
SCAN_DEPS = "clang-scan-deps-19"
# Asio takes clang for a compiler without co_await unless told.
PARSE_ARGS = ["-DASIO_HAS_CO_AWAIT=1", "-DASIO_HAS_STD_COROUTINE=1", "-w"]
SOURCE_DIRS = ("client", "core", "helper", "platform", "tests", "bench")
CXX_SUFFIXES = {".cpp", ".cc", ".cxx", ".hpp", ".h", ".hxx", ".ipp", ".inl"}
# Code that only the Windows build compiles sits in a Windows-only file or
# behind one of these.
WINDOWS_ONLY = re.compile(r"\b(_WIN32|_WIN64|WIN32|__MINGW32__|__MINGW64__|_MSC_VER)\b")
DIRECTIVE = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)")
# What in a Windows-only part may change how the code that awaits reads.
WINDOWS_MATTERS = re.compile(r"\b(co_await|struct|class|union|enum|using|typedef|define)\b")
MINGW_CXX = "x86_64-w64-mingw32-g++-posix"


class CheckError(Exception):
    pass


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, **kw)


def mingw_args():
    """Parse as the Windows build compiles: MinGW-w64's posix libstdc++ (clang
    would pick the win32 one, which has no std::mutex) and its defines."""
    found = subprocess.run([MINGW_CXX, "-E", "-x", "c++", "-v", os.devnull], text=True,
                           capture_output=True, check=True).stderr
    dirs = [d.strip() for d in found.split("#include <...> search starts here:")[1].split("End of")[0].splitlines()]
    cxx_dirs = [d for d in dirs if "/c++" in d]
    if not cxx_dirs:
        raise CheckError(f"{MINGW_CXX} shows no C++ header folder")
    args = ["--target=x86_64-w64-mingw32", "-nostdinc++"]
    for d in cxx_dirs:
        args += ["-isystem", os.path.normpath(d)]
    return args + ["-D_WIN32_WINNT=0x0A00", "-DWINVER=0x0A00", "-DUNICODE", "-D_UNICODE", "-DNOMINMAX",
                   "-DWIN32_LEAN_AND_MEAN"]


# --- what clang-query prints -------------------------------------------------

NOTE = re.compile(r'^(?P<loc>/.+?:\d+:\d+): note: "(?P<name>\w+)" binds here$')
ENDS_TEXT = re.compile(r'^(/.+?:\d+:\d+: note:|Binding for "|Match #\d+:|\d+ match(es)?\.$)')


def sites(output):
    """(await location, its text, made location, its text) for each match."""
    found = set()
    locs, texts = {}, {}
    lines = output.splitlines()

    def flush():
        if "await" in locs:
            found.add((locs["await"], texts.get("await", ""), locs.get("temporary", ""), texts.get("temporary", "")))
        locs.clear()
        texts.clear()

    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("Match #"):
            flush()
        elif m := NOTE.match(line):
            locs[m["name"]] = m["loc"]
        elif m := re.match(r'^Binding for "(\w+)":$', line):
            body = []
            while i + 1 < len(lines) and lines[i + 1].strip() and not ENDS_TEXT.match(lines[i + 1]):
                i += 1
                body.append(lines[i].strip())
            texts[m[1]] = " ".join(body)
        i += 1
    flush()
    return found


def short(text, limit=150):
    text = re.sub(r"\s+", " ", text)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def relative(loc):
    path, _, rest = loc.partition(":")
    p = Path(path)
    if p.is_relative_to(ROOT):
        path = str(p.relative_to(ROOT))
    return f"{path}:{rest}"


def report(found):
    # A header's site is found once from each unit that includes it.
    by_place = {}
    for await_loc, await_text, made_loc, made_text in found:
        by_place.setdefault((relative(await_loc), await_text), set()).add((relative(made_loc), made_text))
    def order(key):
        path, line, col = key[0].rsplit(":", 2)
        return (path, int(line), int(col))
    out = []
    for key in sorted(by_place, key=order):
        out.append(f"{key[0]}: {short(key[1])}")
        for made_loc, made_text in sorted(by_place[key]):
            out.append(f"    the object: {made_loc}: {short(made_text)}")
    return out


class ParseError(CheckError):
    def __init__(self, unit, said):
        super().__init__(f"clang-query failed on {unit}:\n" + "\n".join(said[:20]))
        self.said = said


def query(unit, flags, cwd=None):
    """clang-query's output on one unit; any parse error fails, since a unit
    clang could not read may hide a site."""
    r = subprocess.run([CLANG_QUERY, "-f", str(MATCHER), str(unit), "--", *flags], text=True, capture_output=True,
                       cwd=cwd)
    errors = [l for l in r.stderr.splitlines() if " error: " in l or l.startswith("error:")]
    if r.returncode != 0 or errors:
        raise ParseError(unit, errors or r.stderr.splitlines() or r.stdout.splitlines()
                         or ["(nothing said: is matcher.q valid?)"])
    return r.stdout


# --- the planted shapes -------------------------------------------------------

def marked():
    """Line number -> its expectations ("flagged", "crashes") from shapes.cpp."""
    out = {}
    for n, line in enumerate(SHAPES.read_text().splitlines(), 1):
        if m := re.search(r"// expect: (.*)$", line):
            out[n] = {w.strip() for w in m[1].split(",")}
    return out


def self_test(target, extra):
    found = sites(query(SHAPES, ["-std=c++20", *PARSE_ARGS, *extra]))
    got = {int(loc.rsplit(":", 2)[1]) for loc, _, _, _ in found if loc.startswith(str(SHAPES) + ":")}
    want = {n for n, e in marked().items() if "flagged" in e}
    if got != want:
        raise CheckError(f"the matcher is broken for the {target} target: on {SHAPES.relative_to(ROOT)} it "
                         f"missed lines {sorted(want - got)} and reported lines {sorted(got - want)}")
    print(f"matcher: reports the {len(want)} planted lines for the {target} target, no others")


def prove(jobs):
    """The planted shapes under the project's compiler with AddressSanitizer:
    the flagged ones must crash, the others run clean."""
    cxx = os.environ.get("CXX", "c++")
    version = run([cxx, "--version"], capture_output=True).stdout.splitlines()[0]
    with tempfile.TemporaryDirectory() as tmp:
        program = Path(tmp) / "shapes"
        run([cxx, "-std=c++20", "-Og", "-g", "-fsanitize=address", "-pthread", "-o", str(program), str(SHAPES)])
        expect = {}
        for n, e in marked().items():
            if m := re.match(r"CASE\((\w+)\)", SHAPES.read_text().splitlines()[n - 1]):
                expect[m[1]] = "crashes" in e
        listed = set(run([str(program)], capture_output=True).stdout.split())
        if listed != set(expect):
            raise CheckError(f"shapes.cpp: cases without an expectation: {sorted(listed ^ set(expect))}")
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0")
        def one(name):
            r = subprocess.run([str(program), name], env=env, capture_output=True, text=True)
            return name, r.returncode != 0 and "AddressSanitizer" in r.stderr
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            wrong = [f"{name} ({'crashed' if crashed else 'ran clean'})"
                     for name, crashed in pool.map(one, sorted(expect)) if crashed != expect[name]]
    if wrong:
        raise CheckError(f"{version} does not behave as shapes.cpp says in: {', '.join(wrong)}")
    crashing = sum(expect.values())
    print(f"shapes: {crashing} crash and {len(expect) - crashing} run clean under {version}, as marked")


# --- the tree -----------------------------------------------------------------

def awaiting_files():
    out = set()
    for top in SOURCE_DIRS:
        for dirpath, dirnames, filenames in os.walk(ROOT / top):
            dirnames[:] = [d for d in dirnames if d not in ("node_modules", "dist") and not d.startswith("build")]
            for name in filenames:
                p = Path(dirpath) / name
                # A source that spawns a coroutine may make the only
                # instance of a header's coroutine template.
                text = p.read_text(errors="replace") if p.suffix in CXX_SUFFIXES else ""
                if "co_await" in text or "co_spawn" in text:
                    out.add(p)
    return out


def windows_parts(text):
    """The lines that only one system compiles: those in a branch of an #if
    whose condition, or an enclosing one's, names a Windows macro."""
    stack, out = [], []
    for line in text.splitlines():
        if m := DIRECTIVE.match(line):
            kind, condition = m.groups()
            if kind in ("if", "ifdef", "ifndef"):
                stack.append(bool(WINDOWS_ONLY.search(condition)))
            elif kind == "elif" and stack:
                stack[-1] = stack[-1] or bool(WINDOWS_ONLY.search(condition))
            elif kind == "endif" and stack:
                stack.pop()
            continue
        if any(stack):
            out.append(line)
    return out


def compile_flags(build_dir):
    """Source -> (folder, flags) for the project's own sources in build_dir's
    database; the flags are the compiler's arguments less the compiler, the
    source and the output."""
    out = {}
    for e in json.loads((build_dir / "compile_commands.json").read_text()):
        f = Path(e["directory"], e["file"]).resolve()
        if not f.is_relative_to(ROOT) or f.relative_to(ROOT).parts[0] not in SOURCE_DIRS:
            continue  # generated or third-party
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        flags, skip = [], False
        for a in args[1:]:
            if skip:
                skip = False
            elif a == "-o":
                skip = True
            elif a != "-c" and Path(e["directory"], a).resolve() != f:
                flags.append(a)
        out[f] = (e["directory"], flags)
    return out


def dependencies(flags, extra, jobs):
    """Source -> every file it includes, by clang's dependency scanner."""
    with tempfile.TemporaryDirectory() as tmp:
        db = Path(tmp) / "compile_commands.json"
        db.write_text(json.dumps([{"directory": d, "file": str(f), "arguments": ["clang++", *fl, *PARSE_ARGS, *extra,
                                                                                  "-c", str(f)]}
                                  for f, (d, fl) in flags.items()]))
        r = subprocess.run([SCAN_DEPS, f"-compilation-database={db}", "-format=make", "-j", str(jobs)], text=True,
                           capture_output=True)
    if r.returncode != 0:
        raise CheckError("clang-scan-deps failed:\n" + "\n".join(r.stderr.splitlines()[:20]))
    deps = {}
    for rule in r.stdout.replace("\\\n", " ").splitlines():
        if ":" not in rule:
            continue
        files = [Path(p).resolve() for p in rule.split(":", 1)[1].split()]
        if files:
            deps[files[0]] = set(files)
    return deps


def units_for(wanted, deps):
    """The fewest sources that between them read every wanted file: each
    source that awaits, then one more for each header still unread."""
    units = {u for u in deps if u in wanted}
    read = set().union(*(deps[u] for u in units)) if units else set()
    left = {f for f in wanted if f not in read}
    while left:
        best = max(deps, key=lambda u: len(deps[u] & left))
        if not deps[best] & left:
            break
        units.add(best)
        left -= deps[best]
    return sorted(units), left


def configure(build_dir, windows):
    args = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
            "-DCMAKE_UNITY_BUILD=OFF", "-DTOVAN_PCH=OFF"]
    if windows:
        sources = build_dir / "sources"
        run(["bash", str(ROOT / "scripts" / "windows-sources.sh"), str(sources)])
        args += ["-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake", "-DTOVAN_BENCH=OFF",
                 f"-DTOVAN_QRENCODE_SOURCE={sources / 'qrencode'}", f"-DTOVAN_HTTPLIB_SOURCE={sources / 'cpp-httplib'}"]
    run(args, cwd=ROOT, stdout=subprocess.DEVNULL)


def batches(units, flags):
    """All sources of the same flags go in one batch, so the headers they
    share are parsed once: most of the time a unit takes."""
    groups = {}
    for u in units:
        folder, fl = flags[u]
        groups.setdefault((folder, tuple(fl)), []).append(u)
    # The largest first, so no core idles at the end.
    return sorted(groups.items(), key=lambda b: -len(b[1]))


def search_batch(key, files, extra, tmp):
    """clang-query's output on one batch. A source that clashes with another
    one of its batch (the same name defined in both) is parsed on its own."""
    unit = files[0]
    if len(files) > 1:
        unit = Path(tempfile.mkstemp(suffix=".cpp", dir=tmp)[1])
        unit.write_text("".join(f'#include "{f}"\n' for f in files))
    try:
        # A clash stops the parse at once rather than at the batch's end.
        return query(unit, [*key[1], *PARSE_ARGS, *extra, "-Wfatal-errors"], cwd=key[0])
    except ParseError as e:
        if len(files) == 1:
            raise
        where = Path(e.said[0].split(":", 1)[0])
        if where in files[1:]:
            parts = [[f for f in files if f != where], [where]]
        else:
            parts = [files[: len(files) // 2], files[len(files) // 2:]]
        return "\n".join(search_batch(key, part, extra, tmp) for part in parts)


def search(pool, build_dir, wanted, jobs, windows, tmp):
    """Starts the search of the sources of one build that read the wanted
    files; returns the futures of their outputs and the wanted files no
    source of that build reads."""
    configure(build_dir, windows)
    extra = mingw_args() if windows else []
    flags = compile_flags(build_dir)
    units, unread = units_for(wanted, dependencies(flags, extra, jobs))
    todo = batches(units, flags)
    print(f"{'windows' if windows else 'linux'}: {len(units)} sources in {len(todo)} batches read the "
          f"{len(wanted - unread)} files that await")
    return [pool.submit(search_batch, key, files, extra, tmp) for key, files in todo], unread


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build-coawait", help="tree configured for the Linux units")
    ap.add_argument("--windows-build", default="build-coawait-win", help="tree configured for the Windows units")
    ap.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--skip-proof", action="store_true", help="do not build and run shapes.cpp")
    a = ap.parse_args()
    started = time.monotonic()
    try:
        self_test("linux", [])
        with tempfile.TemporaryDirectory() as links:
            # As the Windows build reads Asio: through links, never all of
            # /usr/include, whose glibc headers would shadow MinGW's.
            for entry in ("asio.hpp", "asio"):
                os.symlink(f"/usr/include/{entry}", Path(links) / entry)
            self_test("windows", [*mingw_args(), "-isystem", links])
        # The proof, the Linux units and the Windows units share the cores:
        # each tree is configured while the other's units are parsed.
        with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool, \
                tempfile.TemporaryDirectory() as tmp:
            proof = None if a.skip_proof else pool.submit(prove, 1)
            wanted = awaiting_files()
            outputs, unread = search(pool, ROOT / a.build, wanted, a.jobs, False, tmp)
            # The Windows units: files no Linux unit reads, and shared files
            # that await and whose Windows-only parts await or declare
            # something. Other shared code is taken to read alike on both.
            def differs(f):
                text = f.read_text(errors="replace")
                return "co_await" in text and any(WINDOWS_MATTERS.search(l) for l in windows_parts(text))
            for_windows = unread | {f for f in wanted if differs(f)}
            if for_windows:
                more, unread_there = search(pool, ROOT / a.windows_build, for_windows, a.jobs, True, tmp)
                outputs += more
                unread &= unread_there
            found = set().union(*(sites(f.result()) for f in outputs))
            if proof:
                proof.result()
        if unread:
            raise CheckError("no build of the check compiles these files that await, so they went unsearched: "
                             + ", ".join(str(f.relative_to(ROOT)) for f in sorted(unread)))
    except (CheckError, subprocess.CalledProcessError) as e:
        print(f"check-coawait: {e}", file=sys.stderr)
        return 2
    lines = report(found)
    took = f"{time.monotonic() - started:.0f} s"
    if lines:
        print("\n".join(lines))
        print(f"check-coawait: {sum(not l.startswith(' ') for l in lines)} co_await expressions hold an object that "
              f"GCC 12 destroys twice (scripts/coawait/matcher.q says which): name it in a local variable before "
              f"the co_await ({took})", file=sys.stderr)
        return 1
    print(f"check-coawait: no co_await expression holds an object that GCC 12 destroys twice ({took})")
    return 0

if __name__ == "__main__":
    sys.exit(main())
