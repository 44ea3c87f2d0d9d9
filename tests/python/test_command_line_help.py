"""The command line's small helps: a mistyped flag answered with the right one, the packing on standard output."""

import subprocess
import sys

import numpy as np
import pytest

import spherefill as sf


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", "spherefill", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("typed, meant", [("--sead", "--seed"), ("--perodic", "--periodic"),
                                          ("--max-sphere=4", "--max-spheres"), ("--radus", "--radius")])
def test_a_mistyped_flag_suggests_the_right_one(typed, meant, tmp_path):
    done = run("--box", "5", typed, *(["3"] if "=" not in typed and typed != "--perodic" else []), cwd=tmp_path)
    assert done.returncode == 2
    assert f"did you mean {meant}" in done.stderr, done.stderr
    assert len(done.stderr.splitlines()) == 1


def test_an_unknown_flag_like_no_other_gets_no_guess(tmp_path):
    done = run("--box", "5", "--zzzzzz", cwd=tmp_path)
    assert done.returncode == 2 and "did you mean" not in done.stderr


def test_the_packing_goes_to_standard_output(tmp_path):
    done = run("--box", "6", "--periodic", "--radius", "1", "--seed", "3", "-o", "-", "-o", "p.npz", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    saved = sf.load(tmp_path / "p.npz")
    (tmp_path / "piped.xyz").write_text(done.stdout)
    piped = sf.load(tmp_path / "piped.xyz")
    assert piped.same_spheres(saved)
    assert "stopped by: saturated" in done.stderr and "wrote: standard output" in done.stderr
    assert "stopped by" not in done.stdout
    twice = run("--box", "6", "-o", "-", "-o", "-", cwd=tmp_path)
    assert twice.returncode == 2 and "standard output" in twice.stderr
