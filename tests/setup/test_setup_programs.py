#!/usr/bin/env python3
"""Every program that the program, the tests, the benchmarks and the scripts spawn comes from a
package that the matching scripts/setup list installs.

The tree is scanned for the ways it starts programs: ProcessCommand literals and `.program =` in
C++, system/popen/sh/shell command lines, child_process calls and the window driver's x(...) in
JavaScript, executable paths under /bin and /usr/bin, and the command words of the shell scripts.
A program found in src/, scripts/run, its scripts/lib/build-release or scripts/setup belongs to
the run side; one found anywhere else to the test side. Each program found must be listed in
scripts/setup (run_programs, or test_programs for the test side) unless an Essential package
holds it; each listed program must be installed from a package of its side's list (or from a
package that one of them depends on).

Usage: test_setup_programs.py SOURCE_DIR
"""
import os
import re
import shlex
import subprocess
import sys

SYSTEM_PATH = ["/usr/sbin", "/usr/bin", "/sbin", "/bin"]

SHELL_KEYWORDS = {
    "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "for", "case", "esac", "in",
    "function", "select", "time", "{", "}", "!", "[[", "]]", "coproc",
}
# Words after which the next word is the command.
PREFIXES = {"exec", "then", "else", "elif", "do", "!", "time", "{", "if", "while", "until", "sudo"}


def shell_builtins():
    out = subprocess.run(["bash", "-c", "compgen -b; compgen -k"], capture_output=True, text=True, check=True)
    return set(out.stdout.split())


def strip_heredocs(text):
    out, tag = [], None
    for line in text.splitlines():
        if tag is not None:
            if line.strip() == tag:
                tag = None
            continue
        m = re.search(r"<<-?\s*['\"]?([A-Za-z_][A-Za-z0-9_]*)['\"]?", line)
        if m and "<<<" not in line:
            tag = m.group(1)
        out.append(line)
    return "\n".join(out)


def shell_segments(text):
    """Splits shell text into simple commands, each a list of words; quoted text is kept as a word
    marker, command substitutions inside double quotes become segments of their own, and the
    patterns of case arms are left out."""
    segments, words, word = [], [], ""
    case_depth, expect_pattern = 0, False
    i, n = 0, len(text)

    def end_word():
        nonlocal word
        if word:
            words.append(word)
        word = ""

    def end_segment():
        nonlocal words
        end_word()
        if words:
            segments.append(words)
        words = []

    while i < n:
        c = text[i]
        if c == "\\" and i + 1 < n:
            if text[i + 1] == "\n":
                i += 2
                continue
            word += text[i : i + 2]
            i += 2
            continue
        if c == "'":
            j = text.find("'", i + 1)
            j = n if j < 0 else j
            word += "''"
            i = j + 1
            continue
        if c == '"':
            # Keep a marker for the quoted word; scan the command substitutions inside it.
            j, depth, inner = i + 1, 0, []
            while j < n and not (text[j] == '"' and depth == 0):
                if depth == 0 and text.startswith("$((", j):
                    # Arithmetic names no command: skipped to its closing parenthesis.
                    k, level = j + 1, 0
                    while k < n:
                        level += {"(": 1, ")": -1}.get(text[k], 0)
                        if level == 0:
                            break
                        k += 1
                    j = k + 1
                    continue
                if text.startswith("$(", j):
                    depth += 1
                    if depth == 1:
                        start = j + 2
                    j += 2
                    continue
                if text[j] == ")" and depth > 0:
                    depth -= 1
                    if depth == 0:
                        inner.append(text[start:j])
                if text[j] == "\\":
                    j += 1
                j += 1
            for sub in inner:
                segments.extend(shell_segments(sub))
            word += '""'
            i = j + 1
            continue
        if c == "#" and not word:
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if c == "|" and expect_pattern:
            end_word()
            i += 1
            continue
        if c == ")" and expect_pattern:
            word, words = "", []
            expect_pattern = False
            i += 1
            continue
        if text.startswith(";;", i):
            end_segment()
            expect_pattern = case_depth > 0
            i += 2
            continue
        if c == "&" and (word.endswith((">", "<")) or text.startswith("&>", i)):
            word += c  # a redirection: 2>&1, &>file
            i += 1
            continue
        if text.startswith("$((", i) or (c == "(" and word.endswith("=")):
            # Arithmetic and array values name no command.
            j, depth = text.index("(", i), 0
            while j < n:
                depth += {"(": 1, ")": -1}.get(text[j], 0)
                if depth == 0:
                    break
                j += 1
            word += "()"
            i = j + 1
            continue
        if c in ";&|()`\n":
            if c == "(" and word.endswith("$"):
                word = word[:-1]
            end_segment()
            i += 1
            continue
        if c in " \t":
            end_word()
            if words == ["case"] or (words and words[0] == "case" and words[-1] == "in"):
                if words[-1] == "in":
                    case_depth += 1
                    expect_pattern = True
                    words = []
            elif words and words[0] == "esac":
                case_depth = max(0, case_depth - 1)
            i += 1
            continue
        word += c
        i += 1
    end_segment()
    return [s for s in segments if not (s and s[0] == "esac")]


def command_words(text, builtins, functions):
    """The programs named at command position in shell text."""
    found = []
    for words in shell_segments(strip_heredocs(text)):
        k = 0
        while k < len(words) and (words[k] in PREFIXES or re.match(r"^[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=", words[k])):
            k += 1
        if k >= len(words):
            continue
        w = words[k]
        if w in ("for", "case", "select", "function") or w == "command" or w in builtins or w in SHELL_KEYWORDS:
            continue
        if w in functions or w.endswith("()"):
            continue
        if not re.match(r"^[A-Za-z0-9/_][A-Za-z0-9._+/-]*$", w):
            continue  # quoted, expanded or an operator
        if "/" in w and not w.startswith("/"):
            continue  # a program of the tree itself
        found.append(w)
    return found


C_SPAWN = [
    re.compile(r'ProcessCommand\s*\w*\s*\{\s*"([^"\s]+)"'),
    re.compile(r'\.program\s*=\s*"([^"\s]+)"'),
    re.compile(r'\bsystem_program\(\s*"([^"\s]+)"'),
]
C_SHELL_LINE = re.compile(r'\b(?:std::)?(?:system|popen|sh|shell)\(\s*\(*\s*"((?:[^"\\]|\\.)*)"')
JS_SPAWN = re.compile(r"\b(?:execFileSync|execFile|spawnSync|spawn|x)\(\s*['\"]([^'\"\s]+)['\"]")
JS_SHELL_LINE = re.compile(r"\b(?:execSync|exec)\(\s*['\"]([^'\"]+)['\"]")
SYSTEM_PROGRAM_PATH = re.compile(r"""["'](/(?:usr/)?s?bin/[A-Za-z0-9._+-]+)""")


def tree_files(root):
    for top in ("src", "tests", "bench", "scripts", ".ci"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d not in ("node_modules", "fixtures")]
            for f in files:
                yield os.path.join(folder, f)


def is_shell_script(path):
    if path.endswith(".sh"):
        return True
    if os.path.splitext(path)[1]:
        return False
    try:
        with open(path, "rb") as f:
            first = f.readline()
    except OSError:
        return False
    return first.startswith(b"#!") and (b"bash" in first or b"/sh" in first)


def side_of(rel):
    # scripts/setup itself needs only Debian's base (dpkg, apt) but for npm, which --test runs.
    return "run" if rel.startswith("src/") or rel in ("scripts/run", "scripts/lib/build-release") else "test"


def spawned_programs(root):
    """(program, side, file) for every program the tree starts."""
    builtins = shell_builtins()
    shell_files = [p for p in tree_files(root) if is_shell_script(p)]
    functions = set()
    for p in shell_files:
        with open(p, encoding="utf-8") as f:
            functions |= set(re.findall(r"^\s*([A-Za-z_][A-Za-z0-9_]*)\s*\(\)", f.read(), re.M))
    found = []
    for path in tree_files(root):
        rel = os.path.relpath(path, root)
        if path in shell_files:
            with open(path, encoding="utf-8") as f:
                names = command_words(f.read(), builtins, functions)
        elif path.endswith((".cpp", ".hpp", ".mjs", ".js")):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            names = SYSTEM_PROGRAM_PATH.findall(text)
            if path.endswith((".cpp", ".hpp")):
                for rx in C_SPAWN:
                    names += rx.findall(text)
                for line in C_SHELL_LINE.findall(text):
                    names += command_words(line.encode().decode("unicode_escape"), builtins, set())
            else:
                names += JS_SPAWN.findall(text)
                for line in JS_SHELL_LINE.findall(text):
                    names += command_words(line, builtins, set())
        else:
            continue
        for name in names:
            if "/" in name and not name.startswith("/"):
                continue
            if locate(name) is None and path.endswith((".cpp", ".mjs")) and re.search(r"/" + re.escape(name) + "[\"']", text):
                continue  # a program the test writes itself
            found.append((name, side_of(rel), rel))
    return found


def sourced_arrays(root):
    script = (
        f"PIVORA_SETUP_LISTS_ONLY=1 source {shlex.quote(root)}/scripts/setup; "
        "for a in run_packages test_packages run_programs test_programs; do "
        'declare -n ref=$a; echo "$a ${ref[*]}"; unset -n ref; done'
    )
    out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True).stdout
    return {line.split()[0]: line.split()[1:] for line in out.splitlines()}


def locate(program):
    if program.startswith("/"):
        return program if os.access(program, os.X_OK) else None
    for d in SYSTEM_PATH:
        candidate = os.path.join(d, program)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def path_variants(path):
    """The names dpkg may know a program's file by: as found and its target, with and without
    /usr (/bin and /usr/bin are one folder)."""
    out = []
    for p in (path, os.path.realpath(path)):
        for v in (p, p[4:] if p.startswith("/usr/") else "/usr" + p):
            if v not in out:
                out.append(v)
    return out


def owners(paths):
    """Package of each file that dpkg knows, in one query."""
    out = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        pkgs, _, file = line.rpartition(": ")
        if "diversion" not in pkgs and file in paths:
            result[file] = pkgs.split(",")[0].strip().split(":")[0]
    return result


def installed_packages():
    """Name -> (essential, direct dependencies) of every installed package, in one query."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f=${db:Status-Status}\t${Package}\t${Essential}\t${Depends}, ${Pre-Depends}\n"],
        capture_output=True, text=True, check=True).stdout
    result = {}
    for line in out.splitlines():
        status, name, essential, deps = (line.split("\t") + ["", "", "", ""])[:4]
        if status != "installed":
            continue
        names = {d.strip().split(" ")[0].split(":")[0] for alt in deps.split(",") for d in alt.split("|")}
        result[name] = (essential == "yes", names - {""})
    return result


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))
    lists = sourced_arrays(root)
    packages = installed_packages()

    def with_dependencies(names):
        return set(names).union(*(packages.get(n, (False, set()))[1] for n in names))

    allowed = {"run": with_dependencies(lists["run_packages"])}
    allowed["test"] = allowed["run"] | with_dependencies(lists["test_packages"])
    listed = {**{p: "test" for p in lists["test_programs"]}, **{p: "run" for p in lists["run_programs"]}}

    uses = [(p, "run", "run_programs") for p in lists["run_programs"]]
    uses += [(p, "test", "test_programs") for p in lists["test_programs"]]
    found = spawned_programs(root)
    uses += found

    located = {p: locate(p) for p, _, _ in uses}
    variants = {p: path_variants(path) for p, path in located.items() if path}
    known = owners(sorted({v for vs in variants.values() for v in vs}))
    package_of = {p: next((known[v] for v in vs if v in known), None) for p, vs in variants.items()}

    failures, verdicts = [], {}
    for program, side, where in uses:
        if (program, side) in verdicts:
            continue
        what = f"{program} ({side}, {where})"
        package = package_of.get(program)
        if located[program] is None:
            verdicts[(program, side)] = "not installed"
            failures.append(f"{what}: not installed in {':'.join(SYSTEM_PATH)}")
            continue
        if package is None:
            verdicts[(program, side)] = "in no package"
            failures.append(f"{what}: {located[program]} belongs to no package")
            continue
        essential = packages.get(package, (False, set()))[0]
        verdicts[(program, side)] = package + (" (essential)" if essential else "")
        if essential:
            continue
        entry = listed.get(program, listed.get(os.path.basename(program)))
        if entry is None:
            failures.append(f"{what}: spawned but not listed in scripts/setup")
        elif side == "run" and entry != "run":
            failures.append(f"{what}: the program spawns it, but it is listed in test_programs")
        if package not in allowed[side]:
            failures.append(f"{what}: its package {package} is not in the {side} packages")

    for (program, side), verdict in sorted(verdicts.items()):
        print(f"{side:4} {program:24} {verdict}")
    # One known use per way of starting a program: a miss means the scan no longer sees that way.
    for program, where in (
        ("xclip", "src/tool_impls/process_tools.cpp"),  # ProcessCommand
        ("git", "src/skills/skill_commands.cpp"),  # .program =
        ("xdotool", "tests/gui/shell/test_window.cpp"),  # a shell line in C++
        ("import", "tests/gui/ui/driver.mjs"),  # child_process in JavaScript
        ("/usr/bin/chromium", "tests/page/harness.mjs"),  # a program's path
        ("ctest", "scripts/test"),  # a shell script
    ):
        if os.path.exists(os.path.join(root, where)) and not any(p == program and w == where for p, _, w in found):
            failures.append(f"the scan no longer finds {program} in {where}")
    for f in failures:
        print("FAIL " + f)
    print(f"{len(verdicts)} programs checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
