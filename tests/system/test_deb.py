"""The Debian package (build/linux), installed, upgraded, removed and purged in a temporary
root with dpkg --root: its maintainer scripts run outside any chroot with DPKG_ROOT set, so
they must act on that root only. The machine's own system is never touched."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from harness.agent import REPO_ROOT

BUILD = REPO_ROOT / "build" / "linux"
PACKAGE = "tovrin-print-agent"
UNIT = f"{PACKAGE}.service"
TEMPLATE = REPO_ROOT / "cmd" / "agent" / f"{PACKAGE}.service.in"
BUILD_DEB = REPO_ROOT / "installer" / "debian" / "build-deb.sh"


def build_version():
    header = BUILD / "generated" / "version.h"
    m = header.is_file() and re.search(r'#define TOVRIN_VERSION_TEXT "([^"]+)"', header.read_text())
    return m.group(1) if m else None


@pytest.fixture(scope="module")
def package():
    version = build_version()
    deb = BUILD / f"{PACKAGE}_{version}_amd64.deb"
    if not version or not deb.is_file():
        pytest.skip(f"no package in {BUILD} (scripts/build.sh linux)")
    return deb, version


class Root:
    """An empty system root (but for /etc) with a dpkg database of its own."""

    def __init__(self, path):
        self.path = Path(path)
        for folder in ("etc", "var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
            (self.path / folder).mkdir(parents=True)
        for name in ("status", "available"):
            (self.path / "var/lib/dpkg" / name).touch()

    def dpkg(self, *args):
        result = subprocess.run(["dpkg", f"--root={self.path}", "--force-script-chrootless", "--force-depends",
                                 *map(str, args)], capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result
        return result

    def enabled(self):
        result = subprocess.run(["systemctl", f"--root={self.path}", "is-enabled", UNIT], capture_output=True,
                                text=True, timeout=60)
        return result.stdout.strip()

    def status(self):
        result = subprocess.run(["dpkg-query", f"--admindir={self.path}/var/lib/dpkg", "-W",
                                 "-f=${Status} ${Version}", PACKAGE], capture_output=True, text=True, timeout=60)
        return result.stdout.strip()

    def files(self):
        """Everything in the root outside dpkg's own database, as sorted relative paths."""
        out = []
        for folder, dirs, names in os.walk(self.path):
            rel = Path(folder).relative_to(self.path)
            if rel == Path("var/lib/dpkg"):
                dirs.clear()
                continue
            out += [str(rel / n) for n in names + [d for d in dirs if os.path.islink(Path(folder) / d)]]
        return sorted(out)


def analyze_warnings(root, unit_path):
    """What systemd-analyze verify says about the unit (it exits 0 on unknown keys), with the
    root's /usr/bin laid over the machine's in a private mount namespace, so that the
    program the unit starts exists for the check."""
    script = 'mount -t overlay tvr-bin -o "lowerdir=$1/usr/bin:/usr/bin" /usr/bin && systemd-analyze verify "$2"'
    result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", str(root),
                             str(unit_path)], capture_output=True, text=True, timeout=60)
    return result.returncode, [line for line in (result.stdout + result.stderr).splitlines() if line.strip()]


def service_user(root):
    """The root's passwd entry of the service's user, split into its fields, or None."""
    passwd = root.path / "etc" / "passwd"
    lines = passwd.read_text().splitlines() if passwd.exists() else []
    return next((line.split(":") for line in lines if line.startswith(f"{PACKAGE}:")), None)


def test_install_upgrade_remove_and_purge_in_a_temporary_root(package, tmp_path):
    """Install: the stripped program in /usr/bin, the unit that install-service writes (for
    /usr/bin) in /lib/systemd/system, enabled in the root, accepted by systemd-analyze without
    a word, and the system user it runs as. Upgrade to a newer package: still enabled,
    nothing left over. Remove: program and unit gone, the unit can't start, settings kept.
    Purge: settings and links gone too; the user stays, as Debian keeps system users."""
    deb, version = package
    for tool in ("dpkg", "systemctl", "systemd-analyze", "dpkg-shlibdeps", "systemd-sysusers"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    root = Root(tmp_path / "root")
    root.dpkg("-i", deb)
    assert root.status() == f"install ok installed {version}"
    program = root.path / "usr/bin" / PACKAGE
    assert program.stat().st_mode & 0o777 == 0o755
    assert b".debug_info" not in program.read_bytes()
    unit = root.path / "lib/systemd/system" / UNIT
    assert unit.read_text() == TEMPLATE.read_text().replace("@PROGRAM@", f"/usr/bin/{PACKAGE}")
    assert root.enabled() == "enabled"
    assert analyze_warnings(root.path, unit) == (0, [])
    user = service_user(root)
    assert user is not None and 0 < int(user[2]) < 1000 and user[6].endswith("nologin"), user
    installed = root.files()

    # A newer package of the same program.
    newer = tmp_path / f"{PACKAGE}_99.0.0_amd64.deb"
    subprocess.run(["sh", str(BUILD_DEB), str(BUILD / PACKAGE), "99.0.0", str(TEMPLATE), str(tmp_path / "stage"),
                    str(newer)], check=True, capture_output=True, timeout=120)
    data = root.path / "var/lib/tovrin/print-agent"
    data.mkdir(parents=True)
    (data / "config.json").write_text('{"enable_discovery": false}\n')
    root.dpkg("-i", newer)
    assert root.status() == "install ok installed 99.0.0"
    assert root.enabled() == "enabled"
    assert root.files() == sorted(installed + ["var/lib/tovrin/print-agent/config.json"])

    root.dpkg("-r", PACKAGE)
    assert root.status().startswith("deinstall ok config-files")
    assert not program.exists() and not unit.exists()
    assert root.enabled() == "masked"
    assert (data / "config.json").is_file()

    root.dpkg("-P", PACKAGE)
    assert root.status() == ""
    assert not (root.path / "var/lib/tovrin").exists()
    leftovers = [f for f in root.files() if PACKAGE in f or "tovrin" in f]
    assert leftovers == []
    assert service_user(root) == user


def test_depends_on_the_libraries_opened_at_first_use(package):
    """The print client, HTTPS client and digest libraries are opened at run time, not
    linked: the package still depends on them, beside what the linked program needs."""
    deb, _ = package
    depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], capture_output=True, text=True,
                             check=True, timeout=60).stdout.strip()
    names = [d.split()[0] for d in depends.split(", ")]
    assert {"libcups2", "libcurl4", "libssl3", "libc6", "libpng16-16"} <= set(names), depends
    assert "systemd | systemd-sysusers" in depends.split(", "), depends  # makes the service's user
    assert names == sorted(set(names)), depends


def test_lintian_finds_no_error_or_warning(package):
    """lintian: no errors and no warnings (the remaining notes are explained in the README)."""
    if shutil.which("lintian") is None:
        pytest.skip("lintian is not installed")
    deb, _ = package
    result = subprocess.run(["lintian", "--no-tag-display-limit", str(deb)], capture_output=True, text=True,
                            timeout=300)
    tags = [line for line in result.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    assert tags == [], result.stdout
