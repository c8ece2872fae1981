# The install: `cmake --install` into scratch prefixes puts the executable
# and the helper's systemd user unit, which names the installed executable
# and which systemd's own checker accepts offline (no service manager runs
# or is asked).
#
#   install_test.py <cmake> <build dir> <helper bundle id>
import configparser
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CMAKE, BUILD, BUNDLE_ID = sys.argv[1:4]
UNIT = BUNDLE_ID + ".service"


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)


def read_unit(path):
    # Unit files repeat no key here; interpolation off, since "%" is systemd's.
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str
    with open(path) as f:
        parser.read_string(f.read())
    return parser


def verify(unit_path, scratch):
    """systemd-analyze --user verify on the file alone, in a scratch home."""
    env = {"PATH": "/usr/bin:/bin", "HOME": scratch, "XDG_RUNTIME_DIR": scratch,
           "XDG_CONFIG_HOME": os.path.join(scratch, "config")}
    return subprocess.run(["systemd-analyze", "--user", "verify", unit_path], env=env,
                          capture_output=True, text=True)


class Install(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="ka-install-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def test_puts_the_executable_and_a_unit_that_starts_it_with_the_graphical_session(self):
        # A prefix with a blank and a "%": the unit must still name it as one
        # path, as systemd reads it.
        prefix = os.path.join(self.scratch, "my apps 100%")
        install(prefix)
        exe = os.path.join(prefix, "bin", "kivo-assist")
        self.assertTrue(os.access(exe, os.X_OK))
        with open(exe, "rb") as a, open(os.path.join(BUILD, "kivo-assist"), "rb") as b:
            self.assertEqual(a.read(), b.read())

        unit_path = os.path.join(prefix, "share", "systemd", "user", UNIT)
        unit = read_unit(unit_path)
        self.assertEqual(unit["Unit"]["PartOf"], "graphical-session.target")
        self.assertEqual(unit["Unit"]["After"], "graphical-session.target")
        self.assertEqual(unit["Install"]["WantedBy"], "graphical-session.target")
        self.assertEqual(unit["Service"]["Restart"], "on-failure")
        self.assertEqual(unit["Service"]["ExecStart"], '"' + exe.replace("%", "%%") + '"')

        checked = verify(unit_path, self.scratch)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(checked.stderr, "")

        # The checker reads the command: with the executable gone it refuses.
        os.remove(exe)
        self.assertNotEqual(verify(unit_path, self.scratch).returncode, 0)

    def test_a_staged_install_names_the_final_place_not_the_staging_folder(self):
        stage = os.path.join(self.scratch, "stage")
        install("/opt/kivo", destdir=stage)
        self.assertTrue(os.access(os.path.join(stage, "opt/kivo/bin/kivo-assist"), os.X_OK))
        unit = read_unit(os.path.join(stage, "opt/kivo/share/systemd/user", UNIT))
        self.assertEqual(unit["Service"]["ExecStart"], '"/opt/kivo/bin/kivo-assist"')


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
