"""Dense packings through LAMMPS: the spheres of an RSA packing grown (or the box shrunk) to the asked fraction
in boxes and containers, checked by the tests' own brute force; the targets and inputs refused; the record the
packing keeps; the command line."""

import os
import subprocess
import sys
from dataclasses import replace

import numpy as np
import pytest

import spherefill as sf
import spherefill.cli
from conftest import assert_inside_container, assert_valid_packing


def _start(space, radius=0.4, periodic=True, fraction=0.3, seed=3):
    return sf.pack(space, radius=radius, periodic=periodic, seed=seed, target_packing_fraction=fraction, threads=1)


def _ball_volume(radii, d=3):
    return float(np.sum(sf.geometry.ball_volumes(radii, d)))


# Ten diameters or more across: walls keep the spheres of a narrower container from jamming as densely.
CASES = {
    "periodic box": ((8.0, 7.5, 9.0), True, None),
    "closed box": ((8.0, 7.5, 9.0), False, None),
    "slab": ((8.0, 7.5, 9.0), "xy", None),
    "cylinder": (sf.Cylinder(3.5, 8.0), False, sf.Cylinder(3.5, 8.0)),
}


@pytest.mark.parametrize("space, periodic, container", CASES.values(), ids=CASES.keys())
def test_a_packing_grows_to_055_without_overlaps(space, periodic, container):
    start = _start(space, radius=0.35 if container else 0.4, periodic=periodic)
    kept = start.positions.copy(), start.radii.copy()
    dense = sf.densify(start, 0.55)
    assert dense.packing_fraction == pytest.approx(0.55, rel=1e-12)
    assert dense.count == start.count and dense.box == start.box and dense.container == container
    growth = (0.55 / start.packing_fraction) ** (1 / 3)
    np.testing.assert_allclose(dense.radii, start.radii * growth, rtol=1e-14)
    assert_valid_packing(dense.positions, dense.radii, dense.box)
    if container is not None:
        assert_inside_container(dense.positions, dense.radii, container)
        assert dense.packing_fraction == pytest.approx(_ball_volume(dense.radii) / container.volume, rel=1e-12)
    # The input is left as it was, and the spheres moved.
    np.testing.assert_array_equal(start.positions, kept[0])
    np.testing.assert_array_equal(start.radii, kept[1])
    assert not np.array_equal(dense.positions, start.positions)
    assert dense.densified["radii"] == "grown" and dense.densified["engine"].startswith("LAMMPS")
    assert dense.densified["from_packing_fraction"] == start.packing_fraction
    assert dense.seed == start.seed and dense.method == start.method and dense.stopped_by == start.stopped_by


def test_kept_radii_shrink_the_box_and_the_container():
    start = _start(sf.Ball(4.5, 2.0), radius="uniform:0.25:0.4", periodic=False)
    dense = sf.densify(start, 0.5, radii="keep")
    np.testing.assert_array_equal(dense.radii, start.radii)
    scale = (start.packing_fraction / 0.5) ** (1 / 3)
    assert dense.container.radius == pytest.approx(4.5 * scale) and dense.container.inner_radius == \
        pytest.approx(2.0 * scale)
    assert dense.box == dense.container.box
    assert dense.packing_fraction == pytest.approx(0.5, rel=1e-12)
    assert_valid_packing(dense.positions, dense.radii, dense.box)
    assert_inside_container(dense.positions, dense.radii, dense.container)
    assert dense.densified["radii"] == "kept" and dense.densified["scale"] == pytest.approx(scale)


def test_disks_grow_in_a_disk():
    start = _start(sf.Ball(9.0, dimensions=2), radius=0.5, periodic=False, fraction=0.4)
    dense = sf.densify(start, 0.75)
    assert dense.packing_fraction == pytest.approx(0.75, rel=1e-12)
    assert_valid_packing(dense.positions, dense.radii, dense.box)
    assert_inside_container(dense.positions, dense.radii, dense.container)


def test_the_same_packing_each_time_and_at_060(tmp_path):
    start = _start((8.0, 8.0, 8.0), radius="uniform:0.3:0.5")
    first, second = sf.densify(start, 0.6), sf.densify(start, 0.6)
    assert first.same_spheres(second) and first == second
    assert_valid_packing(first.positions, first.radii, first.box)
    # In another process, with OpenMP offered two threads and the start packed on two: the same bits.
    code = ("import spherefill as sf; p = sf.pack((8.0, 8.0, 8.0), radius='uniform:0.3:0.5', periodic=True, seed=3, "
            f"target_packing_fraction=0.3, threads=2); sf.densify(p, 0.6).save({str(tmp_path / 'other.npz')!r})")
    subprocess.run([sys.executable, "-c", code], env=os.environ | {"OMP_NUM_THREADS": "2"}, check=True)
    assert sf.load(tmp_path / "other.npz").same_spheres(first)


def test_past_the_densest_packing_is_refused_before_any_work():
    start = _start((8.0, 8.0, 8.0))
    with pytest.raises(ValueError, match=r"target_packing_fraction 0.8 is past the densest packing of equal "
                                         r"spheres \(0.7405\)"):
        sf.densify(start, 0.80)


def test_a_target_past_jamming_is_refused_after_the_attempt_and_the_input_is_kept():
    start = _start((6.0, 6.0, 6.0))
    kept = start.positions.copy()
    with pytest.raises(sf.DensifyError, match="jammed before the target") as refused:
        sf.densify(start, 0.72)
    assert 0.5 < refused.value.reached < 0.72
    np.testing.assert_array_equal(start.positions, kept)
    assert start.packing_fraction == pytest.approx(0.3, abs=0.01) and not start.densified


def test_walls_jam_spheres_earlier_and_the_refusal_says_where():
    # A capped cylinder 7 diameters across jams near 0.545 (0.63 in a periodic box): the error names the fraction
    # the spheres fit at and where walls of this share of the volume jam them (d·S/V = 80.5 / 98 at the start).
    start = _start(sf.Cylinder(3.5, 8.0), radius=0.5, periodic=False)
    assert sf.densify(start, 0.53).packing_fraction == pytest.approx(0.53, rel=1e-12)
    with pytest.raises(sf.DensifyError, match=r"here d·S/V would be 1, so near 0\.548; periodic axes") as refused:
        sf.densify(start, 0.57)
    assert 0.5 < refused.value.reached < 0.56


def _pore_mask():
    image = np.ones((10, 10, 10), dtype=bool)
    image[4:6, 4:6, :] = False
    return sf.Mask(image)


@pytest.mark.parametrize("make, arguments, text", [
    (lambda: _start((8.0, 8.0, 8.0)), (0.2,), "above the packing's own fraction"),
    (lambda: _start((8.0, 8.0, 8.0)), (1.0,), "below 1"),
    (lambda: _start((8.0, 8.0, 8.0)), ("0.5",), "must be a number"),
    (lambda: _start((8.0, 8.0, 8.0)), (0.5, "grow"), "radii must be None"),
    (lambda: _start((5.0, 5.0, 5.0, 5.0), fraction=0.1), (0.3,), "2 or 3 dimensions"),
    (lambda: _start(_pore_mask(), periodic=False, fraction=0.1), (0.3,), "pore image"),
])
def test_bad_input_is_refused_by_name(make, arguments, text):
    start = make()
    target, *radii = arguments
    with pytest.raises((TypeError, ValueError), match=text):
        sf.densify(start, target, radii=radii[0] if radii else None)


def test_the_record_travels_in_npz_files_and_the_summary_and_counts_in_equality(tmp_path):
    dense = sf.densify(_start((7.0, 7.0, 7.0)), 0.5)
    back = sf.load(dense.save(tmp_path / "dense.npz"))
    assert back == dense and back.densified == dense.densified
    assert dense.summary()["densified"] == dense.densified and _start((7.0, 7.0, 7.0)).summary()["densified"] is None
    # The same spheres with another record (or none) are another packing; the time it took does not count.
    record = dense.densified
    assert replace(dense, densified=record | {"seconds": record["seconds"] + 9.0}) == dense
    for other in ({}, record | {"steps": record["steps"] + 1}, record | {"radii": "kept"}):
        assert replace(dense, densified=other) != dense


# ASE warns when it finds MPI already loaded (here by LAMMPS); it reads the file all the same.
@pytest.mark.filterwarnings("ignore:MPI was initialized in ase.parallel:FutureWarning")
@pytest.mark.parametrize("suffix", sf.FORMATS)
def test_other_programs_still_read_a_densified_packing_and_vtk_keeps_its_numbers(tmp_path, suffix):
    from test_pack import _read_back

    dense = sf.densify(_start((7.0, 7.0, 7.0)), 0.5)
    path = dense.save(tmp_path / f"dense{suffix}")
    positions, radii, _ = _read_back(path)
    np.testing.assert_allclose(positions, dense.positions, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(np.ravel(radii), dense.radii, rtol=1e-6)
    if suffix == ".xyz":
        import ase.io

        info = ase.io.read(path, format="extxyz").info
        assert (info["densified_packing_fraction"], info["densified_radii"]) == (dense.packing_fraction, "grown")
    if suffix == ".vtu":
        import meshio

        fields = meshio.read(path).field_data
        assert float(np.ravel(fields["densified_scale"])[0]) == dense.densified["scale"]
        assert "densified_engine" not in fields  # field data holds numbers only
    if suffix == ".vtk":  # meshio skips the field data of legacy files
        assert f"\ndensified_scale 1 1 double\n{dense.densified['scale']!r}\n" in path.read_text()


def test_lammps_is_loaded_only_to_densify():
    code = "import sys, spherefill; assert 'lammps' not in sys.modules"
    assert subprocess.run([sys.executable, "-c", code]).returncode == 0


def _cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "spherefill", "densify", *args], cwd=cwd, capture_output=True,
                          text=True)


def test_the_command_line_densifies_a_file(tmp_path):
    start = _start(sf.Cylinder(3.0, 7.0), radius=0.3, periodic=False)
    start.save(tmp_path / "loose.npz")
    run = _cli("loose.npz", "-o", "dense.npz", "-o", "dense.data", "--fraction", "0.55", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "densified: packing fraction" in run.stdout and "wrote: dense.data" in run.stdout
    dense = sf.load(tmp_path / "dense.npz")
    assert dense.packing_fraction == pytest.approx(0.55, rel=1e-12) and dense.densified["radii"] == "grown"
    assert_valid_packing(dense.positions, dense.radii, dense.box)
    assert_inside_container(dense.positions, dense.radii, dense.container)
    assert dense == sf.densify(start, 0.55)


@pytest.mark.parametrize("args, status, text", [
    (["--fraction", "0.8"], 2, "--fraction 0.8 is past the densest packing"),
    (["--fraction", "0.72"], 1, "jammed before the target"),
    (["--fraction", "0.5", "--max-steps", "0"], 2, "--max-steps"),
    (["--fraction", "0.5", "-o", "dense.pdf"], 2, "unknown file format"),
])
def test_the_command_line_refuses_and_writes_nothing(tmp_path, monkeypatch, capsys, args, status, text):
    _start((6.0, 6.0, 6.0)).save(tmp_path / "loose.npz")
    monkeypatch.chdir(tmp_path)
    try:
        returned = sf.cli.main(["densify", "loose.npz", "-o", "dense.npz", *args])
    except SystemExit as exit:
        returned = exit.code
    assert returned == status and text in capsys.readouterr().err and not (tmp_path / "dense.npz").exists()


def test_a_fault_of_the_exact_check_is_relaxed_away_or_refused(monkeypatch):
    # The exact check is made to find a fault: once (further relaxation, then the packing), or every time (the
    # packing refused, never returned).
    from spherefill.run import dense

    start = _start((6.0, 6.0, 6.0))
    plain = sf.densify(start, 0.5)
    check, faults = dense.geometric_fault, []

    def once(packing):
        faults.append(packing)
        return "spheres 0 and 1 overlap" if len(faults) == 1 else check(packing)

    monkeypatch.setattr(dense, "geometric_fault", once)
    tightened = sf.densify(start, 0.5)
    assert len(faults) == 2 and tightened.densified["steps"] > plain.densified["steps"]
    assert_valid_packing(tightened.positions, tightened.radii, tightened.box)
    monkeypatch.setattr(dense, "geometric_fault", lambda packing: "spheres 0 and 1 overlap")
    with pytest.raises(sf.DensifyError, match=r"failed the exact check \(spheres 0 and 1 overlap\)"):
        sf.densify(start, 0.5)
