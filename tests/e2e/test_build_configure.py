"""The program's build on a host without the test tools (a 1C server): CMake's standard
BUILD_TESTING switch. Configure only, in a temporary build directory: the test tools are
hidden (PATH without them, Wine's directory ignored, GoogleTest's package disabled), the
program's own libraries stay where they are."""

import os
import shutil
import subprocess

import pytest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TEST_TOOLS = ["GTest", "node", "chromium", "x86_64-w64-mingw32-g++-posix", "wine64", "systemd-escape",
              "systemd-analyze"]


def is_test_tool(name):
    return (name in ("node", "nodejs", "npm", "chromium", "systemd-escape", "systemd-analyze")
            or name.startswith(("x86_64-w64-mingw32-", "wine")))


def path_without_test_tools(tmp_path):
    """A directory of links to every program on PATH but the test tools."""
    bin_dir = tmp_path / "bin"
    if not bin_dir.exists():
        bin_dir.mkdir()
        for directory in os.environ["PATH"].split(os.pathsep):
            if not os.path.isdir(directory):
                continue
            for name in os.listdir(directory):
                link = bin_dir / name
                if not is_test_tool(name) and not os.path.lexists(link):
                    os.symlink(os.path.join(directory, name), link)
    return str(bin_dir)


def configure(tmp_path, testing):
    args = [shutil.which("cmake"), "-S", SOURCE, "-B", str(tmp_path / ("build-" + testing)), "-G", "Ninja",
            "-DCMAKE_CXX_COMPILER=" + shutil.which("g++"),
            "-DCMAKE_MAKE_PROGRAM=" + shutil.which("ninja"),
            "-DCMAKE_IGNORE_PATH=/usr/lib/wine",
            "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"]
    if testing != "default":
        args.append("-DBUILD_TESTING=" + testing)
    env = dict(os.environ, PATH=path_without_test_tools(tmp_path))
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=300)


def test_without_the_test_tools_the_program_configures_with_tests_off(tmp_path):
    run = configure(tmp_path, "OFF")
    assert run.returncode == 0, run.stdout + run.stderr
    with open(tmp_path / "build-OFF" / "CMakeCache.txt", encoding="utf-8") as f:
        cache = f.read()
    # Nothing of the tests was even looked for.
    for variable in ("TAVIX_NODE", "TAVIX_MINGW_CXX", "TAVIX_WINE", "GTest_DIR"):
        assert variable + ":" not in cache, variable
    with open(tmp_path / "build-OFF" / "build.ninja", encoding="utf-8") as f:
        ninja = f.read()
    assert "tavix-mcp" in ninja and "unit_" not in ninja and "platform_wine_test" not in ninja


@pytest.mark.parametrize("testing", ["ON", "default"])
def test_without_the_test_tools_a_configure_with_tests_fails_naming_each(tmp_path, testing):
    run = configure(tmp_path, testing)
    assert run.returncode != 0
    for tool in TEST_TOOLS:
        assert tool in run.stderr, (tool, run.stderr)
    assert "-DBUILD_TESTING=OFF" in run.stderr
