#!/usr/bin/env python3
"""Checks every #include "internal/..." of the code against cmake/layers.txt.

Usage: check_layers.py [root]       check the tree (default: this checkout)
       check_layers.py --self-test  show that an upward include is caught
Exit status 1 lists each include that runs against the layers.
"""
import pathlib
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"internal/([a-z0-9_]+)/', re.M)


def read_layers(path, pending=None):
    public, private = {}, {}
    for raw in path.read_text().splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("pending "):
            # "pending folder: other...": includes that a change under way
            # is still taking out; allowed, and listed on every run.
            name, _, deps = line[len("pending "):].partition(":")
            if pending is not None:
                pending.setdefault(name.strip(), set()).update(deps.split())
            continue
        name, _, deps = line.partition(":")
        pub, _, priv = deps.partition("|")
        public[name.strip()] = pub.split()
        private[name.strip()] = priv.split()
    return public, private


def allowed_folders(public, private):
    """What each folder may include: its own public and private folders and,
    through each of them, what that one passes on (its public closure)."""
    exported = {}

    def export(name, seen=()):
        if name not in exported:
            if name in seen:
                raise SystemExit(f"layers: {name} depends on itself")
            out = {name}
            for dep in public.get(name, []):
                out |= export(dep, seen + (name,))
            exported[name] = out
        return exported[name]

    return {name: {name}.union(*[export(d) for d in public[name] + private[name]])
            for name in public}


def folder_of(rel):
    parts = rel.parts
    if parts[0] == "internal" and len(parts) > 2:
        return parts[1]
    if parts[0] == "cmd" and len(parts) > 2:
        return f"cmd/{parts[1]}"
    return None


def check(root):
    root = pathlib.Path(root)
    pending = {}
    public, private = read_layers(root / "cmake" / "layers.txt", pending)
    for name, deps in list(public.items()) + list(private.items()):
        for dep in deps:
            if dep not in public:
                return [f"cmake/layers.txt: {name} names {dep}, which has no line of its own"]
    allowed = allowed_folders(public, private)
    faults = []
    for path in sorted(root.glob("internal/**/*")) + sorted(root.glob("cmd/**/*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(root)
        folder = folder_of(rel)
        if folder is None:
            continue
        if folder not in allowed:
            faults.append(f"{rel}: the folder {folder} has no line in cmake/layers.txt")
            continue
        text = path.read_text(errors="replace")
        for m in INCLUDE.finditer(text):
            target = m.group(1)
            if target in pending.get(folder, ()):
                line = text.count("\n", 0, m.start()) + 1
                print(f"{rel}:{line}: pending: {folder} still includes internal/{target}/")
            elif target not in allowed[folder]:
                line = text.count("\n", 0, m.start()) + 1
                faults.append(f"{rel}:{line}: {folder} may not include internal/{target}/ "
                              f"(it may include: {', '.join(sorted(allowed[folder]))})")
    return faults


def self_test():
    """A tree with one upward include must fail, and the same tree without
    it must pass."""
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "cmake").mkdir()
        (root / "cmake" / "layers.txt").write_text("base:\nimaging: base\nescpos: imaging\nserver: | escpos\n")
        for folder, text in {"base": "", "imaging": '#include "internal/base/a.h"\n',
                             "escpos": '#include "internal/imaging/a.h"\n#include "internal/base/a.h"\n',
                             "server": '#include "internal/escpos/a.h"\n#include "internal/imaging/a.h"\n'}.items():
            (root / "internal" / folder).mkdir(parents=True)
            (root / "internal" / folder / "a.h").write_text(text)
        if check(root):
            print("self-test: a tree along the layers was refused:", check(root))
            return 1
        (root / "internal" / "imaging" / "b.cpp").write_text('#include "internal/escpos/a.h"\n')
        (root / "internal" / "escpos" / "b.cpp").write_text('#include "internal/server/a.h"\n')
        faults = check(root)
        want = {"internal/imaging/b.cpp:1", "internal/escpos/b.cpp:1"}
        got = {f.split(": ", 1)[0] for f in faults}
        if got != want:
            print(f"self-test: upward includes reported as {faults}, wanted {sorted(want)}")
            return 1
        # A private folder is not passed on: the server's includer would
        # not see escpos; here server sees escpos but an includer of server
        # sees neither escpos nor imaging through it.
        (root / "cmake" / "layers.txt").write_text(
            "base:\nimaging: base\nescpos: imaging\nserver: | escpos\napp: server\n")
        for f in ("imaging/b.cpp", "escpos/b.cpp"):
            (root / "internal" / f).unlink()
        (root / "internal" / "app").mkdir()
        (root / "internal" / "app" / "a.cpp").write_text('#include "internal/server/a.h"\n#include "internal/escpos/a.h"\n')
        faults = check(root)
        if [f.split(": ", 1)[0] for f in faults] != ["internal/app/a.cpp:2"]:
            print(f"self-test: a private folder seen through its includer went unreported: {faults}")
            return 1
    print("self-test: passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    faults = check(root)
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) against the layers in cmake/layers.txt")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
