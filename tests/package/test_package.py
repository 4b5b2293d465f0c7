"""The Debian package of a configured and built tree: made with cpack in a temporary directory,
unpacked into a scratch root with dpkg -x (no root rights), and checked there: its files, its
programs, its control fields, its maintainer scripts and the bash completion it installs."""

import os
import re
import stat
import subprocess

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(os.environ.get("KSTX_BUILD_DIR", os.path.join(REPO, "build")))
CPACK = os.environ.get("KSTX_CPACK", "cpack")
BOOST_VERSION = os.environ.get("KSTX_BOOST_VERSION", "")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
DEVELOPMENT_COMMANDS = ["injection", "mux64", "raw_acquire", "acquire"]


def run(*args, **options):
    return subprocess.run(args, capture_output=True, text=True, **options)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if not os.path.exists(os.path.join(BUILD, "CPackConfig.cmake")):
        pytest.fail(f"{BUILD} is not a configured build (set KSTX_BUILD_DIR)")
    out = tmp_path_factory.mktemp("cpack")
    made = run(CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
               "-B", str(out))
    assert made.returncode == 0, made.stdout + made.stderr
    debs = sorted(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


@pytest.fixture(scope="module")
def root(package, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg", "-x", str(package), str(root)], check=True)
    return root


def field(package, name):
    return run("dpkg-deb", "-f", str(package), name).stdout.strip()


def clean_env(**extra):
    env = {"PATH": os.environ["PATH"], "HOME": os.environ.get("HOME", "/")}
    env.update(extra)
    return env


def test_files_are_in_place(root):
    for program in ("usr/bin/kstx", "usr/bin/kstx-sim", "usr/bin/kstx-plot"):
        mode = (root / program).stat().st_mode
        assert stat.S_ISREG(mode) and mode & 0o111 == 0o111, program
    rule = root / "usr/lib/udev/rules.d/60-kstx.rules"
    with open(os.path.join(REPO, "udev", "60-kstx.rules")) as source:
        assert rule.read_text() == source.read()
    assert (root / "usr/share/bash-completion/completions/kstx").is_file()
    assert (root / "usr/share/kstx/python/kstx_analysis/__main__.py").is_file()


def test_programs_run_from_the_scratch_root(package, root):
    version = run(str(root / "usr/bin/kstx"), "version", env=clean_env())
    assert version.returncode == 0, version.stderr
    # The package carries the version kstx reports.
    assert version.stdout == f"Current version is {field(package, 'Version')}\n"
    sim = run(str(root / "usr/bin/kstx-sim"), "--help", env=clean_env())
    assert sim.returncode == 0, sim.stderr
    assert sim.stdout.startswith("Usage: kstx-sim")
    plot = run(str(root / "usr/bin/kstx-plot"), "--help", env=clean_env())
    assert plot.returncode == 0, plot.stderr
    assert plot.stdout.startswith("usage: kstx-plot")


def test_control_fields(package):
    assert field(package, "Package") == "kstx"
    assert re.fullmatch(r".+ <[^@<>\s]+@[^@<>\s]+>", field(package, "Maintainer"))
    assert field(package, "Description")
    depends = [re.sub(r"\s*\(.*\)", "", d).strip() for d in field(package, "Depends").split(",")]
    assert BOOST_VERSION, "KSTX_BOOST_VERSION is not set"
    for library in (f"libboost-program-options{BOOST_VERSION}", "libftdi1-2", "libusb-1.0-0"):
        assert library in depends, depends
    recommends = [r.strip() for r in field(package, "Recommends").split(",")]
    for python_package in ("python3", "python3-numpy", "python3-matplotlib"):
        assert python_package in recommends, recommends


def test_maintainer_scripts_never_fail_without_udev(package, tmp_path):
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", str(package), str(control)], check=True)
    failing = tmp_path / "failing"
    failing.mkdir()
    (failing / "udevadm").write_text("#!/bin/sh\nexit 1\n")
    (failing / "udevadm").chmod(0o755)
    empty = tmp_path / "empty"
    empty.mkdir()
    # A udevadm that fails (no udev to talk to), and none at all.
    for path in (f"{failing}:/usr/bin:/bin", str(empty)):
        for script, argument in (("postinst", "configure"), ("postrm", "remove")):
            assert os.access(control / script, os.X_OK), script
            done = run("/bin/sh", str(control / script), argument, env={"PATH": path})
            assert done.returncode == 0, (script, path, done.stderr)


# Loads the completion file $1 (or, with bash-completion, lets it find the file), then completes
# the words given, the last one being the word under the cursor, as bash would.
COMPLETE = r"""
if [[ -n $BASH_COMPLETION_SCRIPT ]]; then
    source "$BASH_COMPLETION_SCRIPT"
    __load_completion kstx
else
    source "$1"
fi
shift
read -ra spec < <(complete -p kstx)
for ((i = 0; i < ${#spec[@]}; i++)); do
    [[ ${spec[i]} == -F ]] && function=${spec[i + 1]}
done
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
"$function" kstx "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""


def complete(root, *words, devel=False, prelude="", cwd=None, bash_completion=False):
    env = clean_env()
    if devel:
        env["KSTX_DEVEL"] = "1"
    if bash_completion:
        env["BASH_COMPLETION_SCRIPT"] = BASH_COMPLETION
        env["XDG_DATA_DIRS"] = str(root / "usr/share")
    script = root / "usr/share/bash-completion/completions/kstx"
    done = run("bash", "--norc", "--noprofile", "-c", prelude + COMPLETE, "complete",
               str(script), "kstx", *words, env=env, cwd=cwd)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    return [word for word in done.stdout.split("\n") if word]


def listed_commands(root, devel):
    usage = run(str(root / "usr/bin/kstx"), env=clean_env(**({"KSTX_DEVEL": "1"} if devel else {})))
    return re.findall(r"^ \* (\S+) : ", usage.stdout, re.MULTILINE)


def help_options(root, command):
    """The long and the short forms of the options kstx's --help of a command lists."""
    shown = run(str(root / "usr/bin/kstx"), command, "--help", env=clean_env(KSTX_DEVEL="1"))
    long_forms, short_forms = set(), set()
    for short, name in re.findall(r"^  (?:-(\w) \[ )?--([\w-]+)", shown.stdout, re.MULTILINE):
        long_forms.add("--" + name)
        if short:
            short_forms.add("-" + short)
    return long_forms, short_forms


@pytest.mark.parametrize("devel", [False, True])
def test_command_words_are_the_listed_commands(root, devel):
    commands = listed_commands(root, devel)
    assert ("acquire" in commands) == devel
    assert complete(root, "", devel=devel) == commands


@pytest.mark.parametrize("words, devel, expected", [
    (["acq"], True, ["acquire"]),
    (["acq"], False, []),
    (["tdc_"], False, ["tdc_calib", "tdc_acq"]),
    (["version", "--he"], False, ["--help"]),
    (["acquire", "--"], False, []),
    (["bogus", "--"], True, []),
    (["bogus", ""], True, []),
    # No positional arguments: a word that is no option and no option's value is not completed.
    (["config", "x"], False, []),
    # After an option whose value may be left out comes the next option, not a value.
    (["config", "--safe_reset", "--config_f"], False, ["--config_file"]),
    (["config", "--safe_reset", "=", ""], False, []),
])
def test_completes(root, words, devel, expected):
    assert complete(root, *words, devel=devel) == expected


def test_development_commands_need_kstx_devel_exported(root):
    assert complete(root, "acq", prelude="KSTX_DEVEL=1\n") == []
    assert complete(root, "acq", prelude="export KSTX_DEVEL=\n") == ["acquire"]


@pytest.mark.parametrize("command, shown", [
    ("version", ["--help", "-h", "--board", "-b", "--loglevel", "-l", "--args_file", "-C"]),
    ("config", ["--config_file", "-f", "--auto_reload", "--safe_reset", "-s", "--vth_pd"]),
    ("reset", ["--all", "-a", "--fpga_blks"]),
    ("tdc_acq", ["--calib_file", "-i", "--calib_only"]),
    ("acquire", ["--output_file", "-o", "--writer_frame_size", "-w"]),
])
def test_options_are_those_of_the_help(root, command, shown):
    long_forms, short_forms = help_options(root, command)
    assert set(shown) <= long_forms | short_forms
    offered = complete(root, command, "-", devel=True)
    assert len(offered) == len(set(offered))
    assert set(offered) == long_forms | short_forms
    assert set(complete(root, command, "--", devel=True)) == long_forms


def test_option_values_are_file_names(root, tmp_path):
    (tmp_path / "asic.conf").write_text("")
    (tmp_path / "asic.log").write_text("")
    (tmp_path / "other").write_text("")
    for words in (["config", "--config_file", "asic."], ["config", "-f", "asic."],
                  ["config", "--config_file", "=", "asic."]):
        assert sorted(complete(root, *words, cwd=tmp_path)) == ["asic.conf", "asic.log"], words
    assert sorted(complete(root, "config", "-C", "", cwd=tmp_path)) == [
        "asic.conf", "asic.log", "other"]


def test_works_under_bash_completion(root):
    if not os.path.exists(BASH_COMPLETION):
        pytest.fail(f"{BASH_COMPLETION} is missing (scripts/install-deps.sh installs it)")
    # bash-completion finds the file in the package's completions folder by itself.
    assert complete(root, "acq", devel=True, bash_completion=True) == ["acquire"]
    assert complete(root, "config", "--config_f", bash_completion=True) == ["--config_file"]
