#!/usr/bin/python3
"""Builds and runs the code examples of the READMEs, from the READMEs' own text.

Every fenced block with a language tag is an example. The blocks of C++, C,
Python, Swift, Java, Kotlin and TypeScript are run, in the order of their
README, inside the program that docs/examples/ keeps for that README and
language (project/ for README.md, then python/, swift/, java/, node/): the
stand-ins for what the examples leave to the application (its keys, its
keystore, its files, a peer), around the line `// @examples` where the
blocks go. Each block runs in a scope of its own, so that a block may
declare again what an earlier one declared; what it uses without declaring
it comes from the stand-ins:

    C++, C      a function each (example.cpp, example.c), its #include lines
                moved to the top of the file; built by CMake with kestrom::core
    Python      a namespace each, a copy of the one that application.py made
    Java        a method each of the class App (App.java), Kotlin a function
                each (App.kt), their imports moved to the top of the file
    TypeScript  a module each, which imports application.ts (its globals)
    Swift       a `do` scope each of main.swift's top-level code (example.swift),
                its imports moved to the top of the file

A block that is not an example is marked, on the line before it, by an HTML
comment that a reader of the rendered README does not see:

    <!-- example: not run: REASON -->
        not run, for the reason given (the commands of the set-up, an
        installation, the tests themselves, ...);
    <!-- example: the commands of the java examples -->   (or kotlin)
        in java/README.md: the lines that compile and run App.java (App.kt);
        the test runs exactly those, with this build's jar and Debian's jars
        in place of the paths they name;
    <!-- example: the Package.swift of the swift examples -->
        in swift/README.md: the arguments of Package(...) of the package
        that the Swift examples are built in, beside the tree;
    <!-- example: the tsconfig.json of the typescript examples -->
        in node/README.md: the compiler's configuration, where it shows one.

Any other tagged block (a shell block, a language not run here) that is not
marked is an error, so that no example is left out unseen. Whatever fails,
compiling or running, is reported at the README's own line: the generated
sources carry line directives where the language has them (C, C++, Swift,
Python's compile), and the compiler's and the program's messages are
rewritten from the generated files' lines to the README's otherwise. Before
each block a program prints `example: README:LINE`, so that a crash is
placed too.

Run by CTest (docs/examples/CMakeLists.txt), one test per README and
language; each subcommand's --help says what it takes.
"""

import argparse
import dataclasses
import json
import os
import re
import runpy
import shutil
import subprocess
import sys
import traceback

# A block's tag, as written after the fence, and the language it is.
LANGUAGES = {
    "cpp": "cpp", "c++": "cpp", "c": "c", "python": "python", "py": "python",
    "swift": "swift", "java": "java", "kotlin": "kotlin", "kt": "kotlin",
    "ts": "typescript", "typescript": "typescript",
    "sh": "sh", "console": "sh", "bash": "sh", "shell": "sh",
}
RUNNABLE = {"cpp", "c", "python", "swift", "java", "kotlin", "typescript"}
# What a marked block may be for a language's program, as the tests take it.
ROLES = {("commands", "java"), ("commands", "kotlin"), ("Package.swift", "swift"),
         ("tsconfig.json", "typescript")}

FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})\s*([^\s`]*)(.*)$")
MARKER = re.compile(r"^\s*<!--\s*example:\s*(.*?)\s*-->\s*$")
ROLE = re.compile(r"^the (\S+) of the (\S+) examples$")


class ReadmeError(Exception):
    """A README whose blocks this script cannot account for."""


@dataclasses.dataclass
class Block:
    readme: str  # the README's path as the messages name it
    path: str  # the README's absolute path, for line directives
    fence: int  # the line of the opening fence, from 1
    tag: str
    language: str | None  # None: a tag this script does not know
    lines: list[str]  # the block's text, without the fences or their indent
    not_run: str | None = None
    role: tuple[str, str] | None = None  # (what, language)

    @property
    def first(self) -> int:
        """The README line of the block's first line."""
        return self.fence + 1

    @property
    def place(self) -> str:
        return f"{self.readme}:{self.fence}"

    @property
    def runs(self) -> bool:
        return self.not_run is None and self.role is None and self.language in RUNNABLE


def read_blocks(path: str, shown_as: str) -> list[Block]:
    """The fenced blocks of a README that carry a tag, with their markers."""
    with open(path, encoding="utf-8") as file:
        text = file.read().split("\n")
    blocks = []
    i = 0
    while i < len(text):
        match = FENCE.match(text[i])
        if not match:
            i += 1
            continue
        indent, fence, tag = len(match.group(1)), match.group(2), match.group(3)
        end = i + 1
        closing = re.compile(r"^\s*" + re.escape(fence[0]) + "{" + str(len(fence)) + r",}\s*$")
        while end < len(text) and not closing.match(text[end]):
            end += 1
        if end == len(text):
            raise ReadmeError(f"{shown_as}:{i + 1}: a fenced block that is never closed")
        if tag:
            lines = [line[indent:] if line[:indent].strip() == "" else line.lstrip()
                     for line in text[i + 1:end]]
            block = Block(shown_as, os.path.abspath(path), i + 1, tag,
                          LANGUAGES.get(tag.lower()), lines)
            before = i - 1
            while before >= 0 and text[before].strip() == "":
                before -= 1
            marker = MARKER.match(text[before]) if before >= 0 else None
            if marker:
                mark(block, marker.group(1))
            blocks.append(block)
        i = end + 1
    return blocks


def mark(block: Block, marker: str) -> None:
    if marker.startswith("not run:"):
        reason = marker[len("not run:"):].strip()
        if not reason:
            raise ReadmeError(f"{block.place}: 'not run' gives no reason")
        block.not_run = reason
        return
    role = ROLE.match(marker)
    if not role or (role.group(1), role.group(2)) not in ROLES:
        raise ReadmeError(f"{block.place}: the marker '{marker}' is none of 'not run: REASON', "
                          "'the commands of the java examples' (or kotlin), 'the Package.swift "
                          "of the swift examples', 'the tsconfig.json of the typescript examples'")
    block.role = (role.group(1), role.group(2))


def unaccounted(blocks: list[Block]) -> list[str]:
    """What is wrong with a README's blocks: each one neither run nor marked."""
    problems = []
    for block in blocks:
        if block.not_run is not None or block.role is not None or block.runs:
            continue
        if block.language == "sh":
            problems.append(f"{block.place}: a ```{block.tag} block that is neither run nor "
                            "marked: mark it '<!-- example: not run: REASON -->', or as the "
                            "commands of a language's examples")
        else:
            problems.append(f"{block.place}: a ```{block.tag} block that no test runs: mark it "
                            "'<!-- example: not run: REASON -->'")
    return problems


def examples(blocks: list[Block], language: str) -> list[Block]:
    return [block for block in blocks if block.runs and block.language == language]


def role_block(blocks: list[Block], what: str, language: str, readme: str) -> Block:
    found = [block for block in blocks if block.role == (what, language)]
    if len(found) != 1:
        raise ReadmeError(f"{readme}: {len(found)} blocks marked as the {what} of the "
                          f"{language} examples; the test needs exactly one")
    return found[0]


# --- Generated sources and their line map ---------------------------------------------------

class Source:
    """A generated source file: its lines, and for each the place it comes from."""

    def __init__(self) -> None:
        self.lines: list[str] = []
        self.places: list[str | None] = []

    def add(self, line: str, place: str | None = None) -> None:
        self.lines.append(line)
        self.places.append(place)

    def add_block(self, block: Block, skip=lambda line: False) -> None:
        for offset, line in enumerate(block.lines):
            self.add("" if skip(line) else line, f"{block.readme}:{block.first + offset}")

    def add_template(self, path: str, lines: list[str], start: int) -> None:
        for offset, line in enumerate(lines):
            self.add(line, f"{path}:{start + offset}")

    def write(self, path: str) -> None:
        with open(path, "w", encoding="utf-8") as file:
            file.write("\n".join(self.lines) + "\n")

    def place(self, line: int) -> str | None:
        return self.places[line - 1] if 0 < line <= len(self.places) else None


def read_template(path: str) -> tuple[list[str], list[str], int]:
    """The template's lines before and after its `@examples` line, and that line's number."""
    with open(path, encoding="utf-8") as file:
        lines = file.read().rstrip("\n").split("\n")
    marks = [i for i, line in enumerate(lines)
             if line.strip() in ("// @examples", "/* @examples */", "# @examples")]
    if len(marks) != 1:
        raise ReadmeError(f"{path}: needs exactly one line '// @examples' (or '/* @examples */')")
    return lines[:marks[0]], lines[marks[0] + 1:], marks[0] + 1


def rewrite(output: str, name: str, source: Source) -> str:
    """The output with each `NAME:LINE` or `NAME(LINE,COLUMN)` of the generated file NAME (with
    or without its folder) as the place that line comes from."""
    def replace(match: re.Match) -> str:
        place = source.place(int(match.group(1) or match.group(2)))
        if not place:
            return match.group(0)
        return f"{place}:{match.group(3)}" if match.group(2) else place
    name = r"(?:[^\s:()'\"]*/)?" + re.escape(name)
    return re.sub(name + r"(?::(\d+)|\((\d+),(\d+)\))", replace, output)


def run(command, cwd: str, rewrite_output=lambda text: text, shell=False) -> tuple[int, str]:
    """Runs a command (a shell script, with `shell`), shows what it printed with its places
    rewritten, and gives its status and that output."""
    print(f"$ {command if shell else ' '.join(command)}", flush=True)
    result = subprocess.run(command, cwd=cwd, shell=shell,
                            executable="/bin/bash" if shell else None, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace")
    output = rewrite_output(result.stdout)
    sys.stdout.write(output)
    sys.stdout.flush()
    return result.returncode, output


def failed(what: str, place: str) -> int:
    print(f"{place}: {what}", file=sys.stderr)
    return 1


def where(output: str, readme: str) -> str:
    """The README line that an output blames: the first that a compiler's message or a stack
    trace names after the last example the program began, else that example's first line, else
    the README."""
    began = list(re.finditer(r"^example: (\S+)$", output, re.M))
    after = output[began[-1].end():] if began else output
    named = re.search(r"(?:^|[\s(/])" + re.escape(readme) + r":(\d+)", after, re.M)
    if named:
        return f"{readme}:{named.group(1)}"
    return began[-1].group(1) if began else readme


def fresh(work: str) -> None:
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)


# --- C and C++ --------------------------------------------------------------------------------

def generate_native(args) -> int:
    """The C or C++ program of a README: the template, with each block as a function."""
    blocks = examples(read_blocks(args.readme, args.shown_as), args.language)
    before, after, mark_line = read_template(args.template)
    out = []
    # A block's #include lines go to the top of the file, where they can be.
    for block in blocks:
        for offset, line in enumerate(block.lines):
            if line.lstrip().startswith("#include"):
                out += [f'#line {block.first + offset} "{block.path}"', line]
    out += [f'#line 1 "{os.path.abspath(args.template)}"'] + before
    out.append("struct readme_example { const char *place; void (*run)(void); };")
    for block in blocks:
        out.append(f"static void example_{block.fence}(void) {{")
        out.append(f'#line {block.first} "{block.path}"')
        out += ["" if line.lstrip().startswith("#include") else line for line in block.lines]
        out.append("}")
    out.append("static const struct readme_example readme_examples[] = {")
    out += [f'  {{"{block.place}", example_{block.fence}}},' for block in blocks]
    out.append("};")
    out += [f'#line {mark_line + 1} "{os.path.abspath(args.template)}"'] + after
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w", encoding="utf-8") as file:
        file.write("\n".join(out) + "\n")
    return 0


def native(args) -> int:
    """Builds the program's target (the compiler names the README's lines) and runs it."""
    status, output = run([args.cmake, "--build", args.build_dir, "--target", args.target],
                         cwd=args.build_dir)
    if status != 0:
        return failed("the examples do not compile", where(output, args.shown_as))
    fresh(args.work)
    status, output = run(args.emulator + [args.program], cwd=args.work)
    if status != 0:
        return failed(f"this example failed (exit status {status})", where(output, args.shown_as))
    return 0


# --- Python -----------------------------------------------------------------------------------

def python(args) -> int:
    """Runs each block with the stand-ins' names, in a namespace of its own."""
    readme = os.path.abspath(args.readme)
    blocks = examples(read_blocks(readme, args.shown_as), "python")
    fresh(args.work)
    os.chdir(args.work)
    stand_ins = runpy.run_path(args.application, run_name="readme_application") \
        if args.application else {"__name__": "readme_application"}
    for block in blocks:
        print(f"example: {block.place}", flush=True)
        # Compiled at its own lines of the README: a traceback shows the README's text.
        code = compile("\n" * block.fence + "\n".join(block.lines) + "\n", readme, "exec")
        try:
            exec(code, dict(stand_ins))
        except BaseException as error:  # noqa: BLE001 - any failure of an example is reported
            traceback.print_exc()
            lines = [frame.lineno for frame in traceback.extract_tb(error.__traceback__)
                     if frame.filename == readme]
            place = f"{block.readme}:{lines[-1]}" if lines else block.place
            return failed(f"the example of line {block.fence} failed: "
                          f"{type(error).__name__}: {error}", place)
    return 0


# --- Java and Kotlin --------------------------------------------------------------------------

def jvm(args) -> int:
    """The Java or Kotlin program (App.java, App.kt), built and run by the README's commands."""
    blocks = read_blocks(args.readme, args.shown_as)
    language = args.language
    chosen = examples(blocks, language)
    commands_readme = os.path.relpath(args.commands_from, args.source_root)
    commands = role_block(read_blocks(args.commands_from, commands_readme), "commands", language,
                          commands_readme)
    before, after, mark_line = read_template(args.template)
    template_name = os.path.relpath(args.template, args.source_root)

    def is_import(line: str) -> bool:
        return line.startswith("import ")

    # A block's imports go to the top of the file, where they can be.
    source = Source()
    for block in chosen:
        for offset, line in enumerate(block.lines):
            if is_import(line):
                source.add(line, f"{block.readme}:{block.first + offset}")
    source.add_template(template_name, before, 1)
    for block in chosen:
        if language == "java":
            source.add(f"  static void example_{block.fence}() throws Exception {{", block.place)
        else:
            source.add(f"fun example_{block.fence}() {{", block.place)
        source.add_block(block, skip=is_import)
        source.add("}" if language == "kotlin" else "  }", block.place)
    if language == "java":
        source.add("  static void runExamples() throws Exception {")
        for block in chosen:
            source.add(f'    System.out.println("example: {block.place}");')
            source.add(f"    example_{block.fence}();")
        source.add("  }")
    else:
        source.add("fun runExamples() {")
        for block in chosen:
            source.add(f'    println("example: {block.place}")')
            source.add(f"    example_{block.fence}()")
        source.add("}")
    source.add_template(template_name, after, mark_line + 1)
    fresh(args.work)
    name = "App.java" if language == "java" else "App.kt"
    source.write(os.path.join(args.work, name))
    script = "\n".join(commands.lines)
    for pair in args.substitute:
        old, new = pair.split("=", 1)
        script = script.replace(old, new)
    print(f"{commands.place}: the commands, with this build's paths:", flush=True)
    status, output = run("set -e\n" + script, cwd=args.work, shell=True,
                         rewrite_output=lambda text: rewrite(text, name, source))
    if status != 0:
        return failed(f"the {language} examples failed (status {status})",
                      where(output, args.shown_as))
    return 0


# --- TypeScript -------------------------------------------------------------------------------

def typescript(args) -> int:
    """Each block a module of its own, compiled by tsc together, then imported in order by node."""
    blocks = read_blocks(args.readme, args.shown_as)
    chosen = examples(blocks, "typescript")
    fresh(args.work)
    os.makedirs(os.path.join(args.work, "node_modules"))
    os.symlink(args.package, os.path.join(args.work, "node_modules", "kestrom"))
    with open(os.path.join(args.work, "package.json"), "w", encoding="utf-8") as file:
        json.dump({"name": "readme-examples", "private": True, "type": "module"}, file)
    shutil.copy(args.application, os.path.join(args.work, "application.ts"))
    files = ["application.ts"]
    sources = {}
    for block in chosen:
        source = Source()
        source.add("import './application.js';")
        source.add_block(block)
        name = f"example_{block.fence}.ts"
        source.write(os.path.join(args.work, name))
        sources[name] = source
        files.append(name)
    for extra in args.declarations:
        shutil.copy(extra, os.path.join(args.work, os.path.basename(extra)))
        files.append(os.path.basename(extra))
    # The README's tsconfig.json when it shows one, else the one given.
    shown = [block for block in blocks if block.role == ("tsconfig.json", "typescript")]
    if args.tsconfig_from:
        tsconfig_readme = os.path.relpath(args.tsconfig_from, args.source_root)
        shown = [block for block in read_blocks(args.tsconfig_from, tsconfig_readme)
                 if block.role == ("tsconfig.json", "typescript")] or shown
    if shown:
        try:
            config = json.loads("\n".join(shown[0].lines))
        except json.JSONDecodeError as error:
            raise ReadmeError(f"{shown[0].place}: not JSON: {error}") from error
        print(f"{shown[0].place}: the tsconfig.json")
    else:
        with open(args.tsconfig, encoding="utf-8") as file:
            config = json.load(file)
    config["files"] = files
    config.pop("include", None)
    config.setdefault("compilerOptions", {}).update(
        {"outDir": ".", "rootDir": ".", "sourceMap": True})
    config["compilerOptions"].pop("noEmit", None)
    with open(os.path.join(args.work, "tsconfig.json"), "w", encoding="utf-8") as file:
        json.dump(config, file, indent=2)

    def places(text: str) -> str:
        for name, source in sources.items():
            text = rewrite(text, name, source)
        return text
    status, output = run([args.tsc, "-p", "tsconfig.json", "--pretty", "false"], cwd=args.work,
                         rewrite_output=places)
    if status != 0:
        return failed("the TypeScript examples do not compile", where(output, args.shown_as))
    with open(os.path.join(args.work, "main.mjs"), "w", encoding="utf-8") as file:
        for block in chosen:
            file.write(f"console.log('example: {block.place}');\n"
                       f"await import('./example_{block.fence}.js');\n")
    status, output = run([args.node, "--enable-source-maps", "main.mjs"], cwd=args.work,
                         rewrite_output=places)
    if status != 0:
        return failed(f"this example failed (status {status})", where(output, args.shown_as))
    return 0


# --- Swift ------------------------------------------------------------------------------------

def swift(args) -> int:
    """One executable package: the README's Package.swift fragment, main.swift with the blocks."""
    blocks = read_blocks(args.readme, args.shown_as)
    chosen = examples(blocks, "swift")
    manifest_readme = os.path.relpath(args.manifest_from, args.source_root)
    manifest = role_block(read_blocks(args.manifest_from, manifest_readme), "Package.swift",
                          "swift", manifest_readme)
    target = re.search(r'executableTarget\(name: "(\w+)"', "\n".join(manifest.lines))
    if not target:
        raise ReadmeError(f"{manifest.place}: names no executableTarget")
    # The package beside the tree, as the fragment's path has it: ../kestrom_core/swift.
    os.makedirs(args.work, exist_ok=True)
    link = os.path.join(args.work, "kestrom_core")
    if not os.path.islink(link):
        os.symlink(args.source_root, link)
    package = os.path.join(args.work, "app")
    sources = os.path.join(package, "Sources", target.group(1))
    shutil.rmtree(sources, ignore_errors=True)
    os.makedirs(sources)
    # The fragment as the arguments of the manifest's Package(...), where no #sourceLocation may
    # stand: the build's messages are rewritten to the README's lines instead.
    manifest_source = Source()
    for line in ("// swift-tools-version:6.0", "import PackageDescription", "",
                 "let package = Package(", '  name: "app",'):
        manifest_source.add(line)
    manifest_source.add_block(manifest)
    manifest_source.add(")")
    manifest_source.write(os.path.join(package, "Package.swift"))
    before, after, mark_line = read_template(args.template)
    template_path = os.path.abspath(args.template)
    out = []
    # A block's imports go to the top of main.swift, where they can be.
    for block in chosen:
        for offset, line in enumerate(block.lines):
            if line.startswith("import "):
                out += [f'#sourceLocation(file: "{block.path}", line: {block.first + offset})',
                        line]
    out += [f'#sourceLocation(file: "{template_path}", line: 1)'] + before + ["#sourceLocation()"]
    for block in chosen:
        out.append(f'print("example: {block.place}")')
        out.append("do {")
        out.append(f'#sourceLocation(file: "{block.path}", line: {block.first})')
        out += ["" if line.startswith("import ") else line for line in block.lines]
        out.append("#sourceLocation()")
        out.append("}")
    out += [f'#sourceLocation(file: "{template_path}", line: {mark_line + 1})'] + after
    out.append("#sourceLocation()")
    with open(os.path.join(sources, "main.swift"), "w", encoding="utf-8") as file:
        file.write("\n".join(out) + "\n")
    scratch = os.path.join(args.work, "scratch")
    status, output = run([args.swift, "build", "--package-path", package, "--scratch-path", scratch,
                          "-j", "2"], cwd=package,
                         rewrite_output=lambda text: rewrite(text, "Package.swift",
                                                             manifest_source))
    if status != 0:
        return failed("the Swift examples do not build", where(output, args.shown_as))
    fresh(os.path.join(args.work, "run"))
    status, output = run([os.path.join(scratch, "debug", target.group(1))],
                         cwd=os.path.join(args.work, "run"))
    if status != 0:
        return failed(f"this example failed (status {status})", where(output, args.shown_as))
    return 0


# --- Every block accounted for ----------------------------------------------------------------

def check(args) -> int:
    blocks = read_blocks(args.readme, args.shown_as)
    problems = unaccounted(blocks)
    for problem in problems:
        print(problem, file=sys.stderr)
    counts = {}
    for block in blocks:
        kind = ("run" if block.runs else "not run" if block.not_run is not None else
                f"the {block.role[0]} of the {block.role[1]} examples" if block.role else
                "unaccounted for")
        counts[kind] = counts.get(kind, 0) + 1
    print(f"{args.shown_as}: {len(blocks)} tagged blocks: " +
          ", ".join(f"{count} {kind}" for kind, count in sorted(counts.items())))
    return 1 if problems else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)

    def command(name, function, help_text):
        sub = commands.add_parser(name, help=help_text)
        sub.add_argument("--readme", required=True, help="the README")
        sub.add_argument("--shown-as", required=True, help="its path as messages name it")
        sub.set_defaults(function=function)
        return sub

    command("check", check, "every tagged block is run or marked")
    sub = command("generate-native", generate_native, "writes the C or C++ program")
    sub.add_argument("--language", choices=["c", "cpp"], required=True)
    sub.add_argument("--template", required=True)
    sub.add_argument("--source-root", required=True)
    sub.add_argument("--out", required=True)
    sub = command("native", native, "builds the C or C++ program's target and runs it")
    for option in ("--cmake", "--build-dir", "--target", "--program", "--work"):
        sub.add_argument(option, required=True)
    sub.add_argument("--emulator", action="append", default=[],
                     help="a word of the command line that runs a cross-built program (repeated)")
    sub = command("python", python, "runs the Python blocks")
    sub.add_argument("--application", help="the stand-ins, run first")
    sub.add_argument("--work", required=True)
    sub = command("jvm", jvm, "builds and runs the Java or Kotlin program by the README's commands")
    sub.add_argument("--language", choices=["java", "kotlin"], required=True)
    for option in ("--template", "--source-root", "--commands-from", "--work"):
        sub.add_argument(option, required=True)
    sub.add_argument("--substitute", action="append", default=[], metavar="OLD=NEW")
    sub = command("typescript", typescript,
                  "compiles the TypeScript blocks with tsc, runs them with node")
    for option in ("--application", "--tsconfig", "--package", "--tsc", "--node", "--work",
                   "--source-root"):
        sub.add_argument(option, required=True)
    sub.add_argument("--tsconfig-from", help="a README whose marked tsconfig.json to take first")
    sub.add_argument("--declarations", action="append", default=[])
    sub = command("swift", swift, "builds the Swift blocks as a package of their own and runs them")
    for option in ("--template", "--source-root", "--manifest-from", "--swift", "--work"):
        sub.add_argument(option, required=True)
    args = parser.parse_args()
    # Paths as given, from where the script was started: the runs change folder.
    for name in ("readme", "application", "template", "source_root", "commands_from", "work",
                 "tsconfig", "package", "out", "build_dir", "program", "manifest_from",
                 "tsconfig_from"):
        if getattr(args, name, None):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    if getattr(args, "declarations", None):
        args.declarations = [os.path.abspath(path) for path in args.declarations]
    try:
        return args.function(args)
    except ReadmeError as error:
        print(error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
