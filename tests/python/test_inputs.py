"""Slabs, given radii, initial spheres and tabulated size distributions, checked against brute force and known
distributions."""

import io
import subprocess
import sys
from collections import Counter

import numpy as np
import pytest

import spherefill as sf
from conftest import assert_valid_packing, check_invariants
from test_pack import _lammps_reader

SPHERE = 4.1887902047863905


def _volume(radii):
    return float(np.sum(SPHERE * np.asarray(radii) ** 3))


# ------------------------------------------------------------------------------------------------ periodic axes

@pytest.mark.parametrize("periodic, axes", [
    ((True, True, False), (True, True, False)),
    ("y", (False, True, False)),
    ("xz", (True, False, True)),
])
def test_slab_packings_keep_walls_only_on_closed_axes(periodic, axes):
    p = sf.pack((7, 8, 6), radius="uniform:0.4:0.9", periodic=periodic, seed=12, wall_padding=0.2,
                min_separation=0.1, max_consecutive_rejections=3000)
    assert p.box.periodic_axes == axes and p.box.periodic is False
    check_invariants(p, min_separation=0.1, wall_padding=0.2)
    # Some sphere reaches across a periodic face (so the faces really wrap), none across a wall.
    lengths = np.array([7, 8, 6])
    across = (p.positions < p.radii[:, None]) | (p.positions > lengths - p.radii[:, None])
    assert across[:, np.array(axes)].any()


@pytest.mark.parametrize("uniform", [True, False])
def test_all_or_no_axes_equal_the_plain_flag(uniform):
    a = sf.pack(6, radius=0.7, periodic=uniform, seed=8, max_consecutive_rejections=500)
    b = sf.pack(6, radius=0.7, periodic=(uniform,) * 3, seed=8, max_consecutive_rejections=500)
    assert a.box == b.box and a.box.periodic is uniform
    assert np.array_equal(a.positions, b.positions) and np.array_equal(a.radii, b.radii)


@pytest.mark.parametrize("periodic, error", [("xq", ValueError), ((True, False), TypeError), ("xx", ValueError)])
def test_bad_periodic_axes(periodic, error):
    with pytest.raises(error, match="periodic"):
        sf.pack(5, radius=1, periodic=periodic, max_spheres=1)


def test_domain_reports_and_keeps_its_axes():
    import pickle

    d = sf.Domain(4, 5, 6, periodic=(True, False, True))
    assert repr(d) == "Domain(length_x=4.0, length_y=5.0, length_z=6.0, periodic=(True, False, True))"
    assert pickle.loads(pickle.dumps(d)) == d and hash(d) == hash(sf.Domain(4, 5, 6, [True, False, True]))
    assert d != sf.Domain(4, 5, 6, periodic=True) and sf.Domain(4, 5, 6, (True,) * 3) == sf.Domain(4, 5, 6, True)


def test_files_record_the_periodic_axes(tmp_path):
    import ase.io

    p = sf.pack((6, 6, 5), radius=0.8, periodic="xy", seed=4, max_consecutive_rejections=500)
    assert list(ase.io.read(p.save(tmp_path / "s.xyz")).pbc) == [True, True, False]
    assert sf.load(p.save(tmp_path / "s.npz")).box == p.box
    data = p.save(tmp_path / "s.data")
    assert "boundary p p f" in data.read_text().splitlines()[0]
    lmp = _lammps_reader()
    lmp.commands_string(f"atom_style sphere\nboundary p p f\nread_data {data}")
    periodicity = lmp.extract_box()[5]
    order = np.argsort(lmp.numpy.extract_atom("id"))
    positions = lmp.numpy.extract_atom("x")[order].copy()
    lmp.close()
    assert list(periodicity) == [1, 1, 0] and np.array_equal(positions, p.positions)


# -------------------------------------------------------------------------------------------------- given radii

@pytest.mark.parametrize("periodic", [True, False, (False, True, True)])
def test_given_radii_come_back_as_the_same_multiset(periodic):
    radii = np.random.default_rng(3).uniform(0.3, 1.2, 60)
    p = sf.pack(12, radii=radii, periodic=periodic, seed=6)
    assert p.stopped_by == "radii_placed" and len(p.unplaced_radii) == 0
    assert Counter(p.radii.tolist()) == Counter(radii.tolist())
    assert np.all(np.diff(p.radii) <= 0)  # largest first
    check_invariants(p)


def test_given_order_is_kept():
    radii = [0.5, 1.0, 0.7, 1.2]
    p = sf.pack(10, radii=radii, order="given", periodic=True, seed=2)
    assert p.radii.tolist() == radii


def test_spheres_without_room_are_skipped_and_reported():
    # Eight spheres of radius 1 fill a closed 4-box only in a perfect cubic arrangement: RSA leaves some out.
    p = sf.pack(4, radii=[1.0] * 8 + [0.3] * 3, seed=1, tries_per_sphere=2000)
    assert p.stopped_by == "radii_unplaced"
    assert 0 < len(p.unplaced_radii) and Counter(p.radii.tolist() + p.unplaced_radii.tolist()) == \
        Counter([1.0] * 8 + [0.3] * 3)
    check_invariants(p)
    s = p.statistics
    assert s["attempted_insertions"] == s["accepted_insertions"] + s["rejected_insertions"] >= 2000


def test_other_limits_stop_given_radii_and_leave_the_rest_unplaced():
    p = sf.pack(10, radii=[1.0] * 10, periodic=True, seed=3, max_spheres=4)
    assert p.stopped_by == "max_spheres" and p.count == 4 and len(p.unplaced_radii) == 6


@pytest.mark.parametrize("kwargs, text", [
    ({"radii": [1, -1]}, "radii"),
    ({"radii": [1], "order": "smallest"}, "order"),
    ({"radii": [1], "tries_per_sphere": 0}, "tries_per_sphere"),
    ({"radii": [3]}, "do not fit"),
    ({"radii": [1], "radius": 1}, "either radius"),
])
def test_bad_given_radii(kwargs, text):
    with pytest.raises((TypeError, ValueError), match=text):
        sf.pack(5, seed=1, **kwargs)


# ---------------------------------------------------------------------------------------------- initial spheres

@pytest.mark.parametrize("periodic", [True, False, (True, True, False)])
def test_initial_spheres_come_first_and_unchanged(periodic):
    first = sf.pack(10, radius=1.2, periodic=periodic, seed=5, max_spheres=15)
    p = sf.pack(10, radius=0.5, periodic=periodic, seed=9, initial=first, max_consecutive_rejections=2000)
    assert p.count > 15 + 50
    assert np.array_equal(p.positions[:15], first.positions) and np.array_equal(p.radii[:15], first.radii)
    assert_valid_packing(p.positions, p.radii, p.box)
    s = p.statistics
    assert s["sphere_count"] == p.count and s["accepted_insertions"] == p.count - 15
    assert s["packing_fraction_simulator"] == pytest.approx(_volume(p.radii) / 1000, rel=1e-12)


def test_initial_as_arrays_and_with_given_radii():
    initial = (np.array([[5.0, 5.0, 5.0]]), np.array([3.0]))
    p = sf.pack(10, radii=[1.0] * 20, initial=initial, seed=2, periodic=True)
    assert p.radii[0] == 3.0 and p.stopped_by == "radii_placed" and p.count == 21
    assert_valid_packing(p.positions, p.radii, p.box)


@pytest.mark.parametrize("positions, radii, periodic, text", [
    ([[1, 1, 1], [5, 5, 5], [5.5, 5, 5]], [1, 0.3, 0.3], False, "spheres 1 and 2 overlap"),
    # Across the periodic face along x: 0.5 and 9.6 are 0.9 apart.
    ([[0.5, 5, 5], [9.6, 5, 5]], [0.5, 0.5], (True, False, False), "spheres 0 and 1 overlap"),
    ([[5, 5, 5], [5, 5, 9.5]], [1, 1], (True, True, False), "sphere 1 .* crosses a wall of the box along z"),
    ([[5, 5, 5], [5, 5, np.nan]], [1, 1], True, "sphere 1"),
    ([[5, 5, 5]], [1, 1], True, "shape"),
])
def test_bad_initial_spheres_are_refused(positions, radii, periodic, text):
    with pytest.raises(ValueError, match=text):
        sf.pack(10, radius=0.5, periodic=periodic, initial=(np.array(positions, float), radii), max_spheres=5)


@pytest.mark.parametrize("box, periodic", [(12, True), (10, False), ((10, 10), True)])
def test_a_packing_from_another_box_is_refused_naming_both_boxes(box, periodic):
    first = sf.pack(10, radius=1.0, periodic=True, seed=5, max_spheres=10)
    with pytest.raises(ValueError, match=r"another box, Domain\(length_x=10.0.*than this run's, (Domain|Box)\("):
        sf.pack(box, radius=0.5, periodic=periodic, initial=first, max_spheres=20)
    if box == 12:  # its spheres, given as arrays, are taken as they are
        p = sf.pack(box, radius=0.5, periodic=periodic, initial=(first.positions, first.radii), max_spheres=20)
        assert np.array_equal(p.positions[:10], first.positions)


def test_initial_spheres_touching_across_a_face_are_accepted():
    p = sf.pack(10, radius=0.5, periodic=True, max_spheres=3, seed=1,
                initial=(np.array([[0.5, 5, 5], [9.5, 5, 5]]), [0.5, 0.5]))
    assert p.count == 3


# ------------------------------------------------------------------------------------------ size distributions

SIZES = [0.2, 0.5, 0.6, 1.0, 1.5]
PASSING = [0.0, 30.0, 30.0, 75.0, 100.0]  # an empty bin between 0.5 and 0.6


def _draw(sampler, n, seed=2024):
    engine = sf.RandomEngine(seed)
    return np.array([sampler.sample(engine) for _ in range(n)])


def test_tabulated_by_number_matches_its_table():
    from scipy.stats import kstest

    sampler = sf.TabulatedRadiusSampler(SIZES, PASSING, by="number")
    radii = _draw(sampler, 20_000)
    assert radii.min() >= sampler.min_radius() == 0.2 and radii.max() <= sampler.max_radius() == 1.5
    assert not np.any((radii > 0.5) & (radii < 0.6))
    cdf = lambda r: np.interp(r, SIZES, np.array(PASSING) / 100)  # noqa: E731  linear within each bin
    assert kstest(radii, cdf).pvalue > 0.01


def test_tabulated_by_volume_matches_its_table():
    from scipy.integrate import quad

    sizes, passing = [0.6, 0.8, 0.9, 1.2], [0.0, 40.0, 40.0, 100.0]
    sampler = sf.TabulatedRadiusSampler(sizes, passing, by="volume")
    # Number per bin: the volume density is constant within a bin, so the number density goes as r^-3.
    counts = [(c1 - c0) / (b - a) * quad(lambda r: r ** -3.0, a, b)[0]
              for a, b, c0, c1 in zip(sizes, sizes[1:], passing, passing[1:])]
    assert np.allclose(sampler.number_fractions, np.array(counts) / sum(counts), rtol=1e-12)
    radii = _draw(sampler, 100_000)
    assert radii.min() >= 0.6 and radii.max() <= 1.2 and not np.any((radii > 0.8) & (radii < 0.9))
    weights = radii ** 3 / np.sum(radii ** 3)
    # The volume passing each size, and inside each bin (linear in radius there), as the table says.
    points = np.array([0.65, 0.7, 0.8, 0.95, 1.05, 1.15])
    expected = np.interp(points, sizes, np.array(passing) / 100)
    observed = np.array([weights[radii < x].sum() for x in points])
    assert np.max(np.abs(observed - expected)) < 0.006


def test_volume_table_puts_most_spheres_in_the_small_sizes():
    sampler = sf.TabulatedRadiusSampler(SIZES, PASSING, by="volume")
    # 30 % of the volume below 0.5 is (0.3 / 0.3) * (0.2^-2 - 0.5^-2) = 21 parts of 23.28 by number.
    assert sampler.number_fractions[0] == pytest.approx(21 / (21 + 2 + 5 / 18), rel=1e-12)
    assert np.mean(_draw(sampler, 20_000) < 0.5) == pytest.approx(sampler.number_fractions[0], abs=0.01)


@pytest.mark.parametrize("sizes, cumulative, by, text", [
    ([0.5, 0.4], [0, 1], "number", r"sizes\[1\]"),
    ([0.1, 0.5], [0.2, 1], "number", "must be 0"),
    ([0.1, 0.5, 0.7], [0, 0.6, 0.5], "number", r"cumulative\[2\]"),
    ([0.0, 0.5], [0, 1], "volume", "size 0"),
    ([0.1, 0.5], [0, 1], "mass", "by must be"),
    ([0.1], [0], "number", "two sizes"),
])
def test_bad_size_tables(sizes, cumulative, by, text):
    with pytest.raises(ValueError, match=text):
        sf.TabulatedRadiusSampler(sizes, cumulative, by=by)


def test_size_table_from_text_and_pickle(tmp_path):
    import pickle

    path = tmp_path / "sieve.txt"
    path.write_text("# radius  passing %\n" + "".join(f"{s} {c}\n" for s, c in zip(SIZES, PASSING)))
    sampler = sf.parse_radius(f"table:{path}:volume")
    assert sampler.by == "volume" and sampler.sizes == SIZES
    copy = pickle.loads(pickle.dumps(sampler))
    assert repr(copy) == repr(sampler) and np.array_equal(_draw(copy, 50), _draw(sampler, 50))


@pytest.mark.parametrize("text, form, by", [
    ("radius passing\n", "table:{path}", "number"),
    ("diameter_mm, passing %\n", "table:{path}:mass", "volume"),
    ("# sieve curve\nDiameter;Passing\n", "table:{path}", "number"),
    ("", "table:{path}:volume:diameter", "volume"),
    ("", "table:{path}:diameter:number", "number"),
])
def test_size_tables_take_headers_diameters_and_mass(tmp_path, text, form, by):
    path = tmp_path / "sieve.txt"
    diameters = "diam" in text.lower() or "diameter" in form
    sizes = [2 * s for s in SIZES] if diameters else SIZES
    separator = ";" if ";" in text else ", " if "," in text else " "
    path.write_text(text + "".join(f"{s}{separator}{c}\n" for s, c in zip(sizes, PASSING)))
    sampler = sf.parse_radius(form.format(path=path))
    assert sampler.sizes == SIZES and sampler.by == by
    assert repr(sf.radii.read_size_table(path, by, sizes="diameter" if diameters else "radius")) == repr(sampler)


@pytest.mark.parametrize("form, text", [
    ("table:{path}:weight", "unknown qualifier 'weight'"),
    ("table:{path}:volume:number", "second basis 'number'"),
    ("table:{path}:radius:diameter", "second size 'diameter'"),
    ("table:{path}x", "no such file"),
])
def test_a_wrong_size_table_qualifier_is_named(tmp_path, form, text):
    path = tmp_path / "sieve.txt"
    path.write_text("".join(f"{s} {c}\n" for s, c in zip(SIZES, PASSING)))
    with pytest.raises(ValueError, match=text):
        sf.parse_radius(form.format(path=path))


def test_a_size_table_whose_header_contradicts_the_sizes_asked_for_is_refused(tmp_path):
    path = tmp_path / "sieve.csv"
    path.write_text("diameter,passing\n0.4,0\n1.0,100\n0.5\n")
    with pytest.raises(ValueError, match="names the sizes diameters, but sizes='radius'"):
        sf.radii.read_size_table(path, sizes="radius")
    with pytest.raises(ValueError, match="line 4: expected two numbers"):
        sf.radii.read_size_table(path)


@pytest.mark.parametrize("radius", ["lognormal:0.8:0.3:0.3:2.0", sf.TabulatedRadiusSampler(SIZES, PASSING)])
def test_radii_for_fraction_reach_the_fraction_within_one_sphere(radius):
    radii = sf.radii_for_fraction(radius, (20, 20, 25), 0.3, seed=7)
    target = 0.3 * 20 * 20 * 25
    assert np.all(np.diff(radii) <= 0)
    assert 0 <= _volume(radii) - target < SPHERE * radii[0] ** 3
    scaled = sf.radii_for_fraction(radius, (20, 20, 25), 0.3, count=500, seed=7)
    assert len(scaled) == 500 and _volume(scaled) == pytest.approx(target, rel=1e-12)


def test_placing_drawn_radii_keeps_the_distribution_rsa_would_bias():
    sampler = "uniform:0.4:1.2"
    radii = sf.radii_for_fraction(sampler, 14, 0.3, seed=3)
    given = sf.pack(14, radii=radii, periodic=True, seed=3)
    assert given.stopped_by == "radii_placed"
    drawn = sf.pack(14, radius=sampler, periodic=True, seed=3, target_packing_fraction=0.3)
    assert np.median(given.radii) == pytest.approx(0.8, abs=0.05)
    assert np.median(drawn.radii) < np.median(given.radii) - 0.05


# -------------------------------------------------------------------------------------------------- command line

def _cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "spherefill", *args], cwd=cwd, capture_output=True, text=True)


def test_cli_inputs(tmp_path):
    (tmp_path / "radii.txt").write_text("1.0\n0.8\n0.8\n0.5\n")
    run = _cli("--box", "8", "--periodic", "xy", "--radii", "radii.txt", "--seed", "4", "-o", "a.npz",
               cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "stopped by: radii_placed" in run.stdout and "radii left out: 0 of 4" in run.stdout
    first = sf.load(tmp_path / "a.npz")
    assert first.box.periodic_axes == (True, True, False) and sorted(first.radii) == [0.5, 0.8, 0.8, 1.0]

    (tmp_path / "sieve.csv").write_text("0.3,0\n0.6,100\n")
    run = _cli("--box", "8", "--periodic", "xy", "--initial", "a.npz", "--radius", "table:sieve.csv",
               "--fraction-of-radii", "0.1", "--seed", "5", "-o", "b.npz", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    second = sf.load(tmp_path / "b.npz")
    assert np.array_equal(second.positions[:4], first.positions) and second.count > 20
    assert_valid_packing(second.positions, second.radii, second.box)


def test_cli_initial_csv_of_another_program_takes_the_box_of_the_command_line(tmp_path):
    (tmp_path / "ext.csv").write_text("x,y,z,radius\n2,2,2,1\n6,6,6,1.5\n")
    run = _cli("--box", "10", "--periodic", "--initial", "ext.csv", "--radius", "0.5", "--max-spheres", "1e1",
               "--seed", "2", "-o", "out/both.npz", "--json", "out/deeper/both.json", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    both = sf.load(tmp_path / "out" / "both.npz")
    assert both.count == 10 and both.radii[:2].tolist() == [1.0, 1.5] and (tmp_path / "out/deeper/both.json").exists()
    run = _cli("--box", "12", "--periodic", "--initial", "out/both.npz", "--max-spheres", "20", cwd=tmp_path)
    assert run.returncode == 2 and "argument --initial: out/both.npz: the file's box Domain(length_x=10.0" in \
        run.stderr and "the box given, Domain(length_x=12.0" in run.stderr, run.stderr


@pytest.mark.parametrize("args", [["--radii", "missing.txt"], ["--initial", "missing.npz"],
                                  ["--radius", "table:missing.txt"], ["--resume", "missing.npz"],
                                  ["--radii", "folder"], ["--initial", "folder"]])
def test_cli_says_what_is_wrong_with_a_file_in_one_wording_for_every_flag(tmp_path, args):
    (tmp_path / "folder").mkdir()
    flag, name = args[0], args[1].removeprefix("table:")
    run = _cli(*([] if flag == "--resume" else ["--box", "5"]), *args, cwd=tmp_path)
    wording = "is a directory" if name == "folder" else "no such file"
    assert run.returncode == 2 and run.stderr.strip().endswith(f"argument {flag}: {name}: {wording}"), run.stderr


def _address_space(limit):
    import resource

    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def _npy_declaring(path, shape, descr="<f8"):
    """A .npy file whose header declares ``shape`` over 64 bytes of data."""
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {"descr": descr, "fortran_order": False, "shape": shape})
    path.write_bytes(np.lib.format.MAGIC_PREFIX + b"\x01\x00" + header.getvalue()[8:] + bytes(64))


# Radii files whose header would have NumPy allocate what it declares (32 GB) or cannot be read at all.
DAMAGED_RADII = {
    "huge.npy": lambda p: _npy_declaring(p, (4_000_000_000,)),
    "garbled.npy": lambda p: p.write_bytes(b"\x93NUMPY\x09\x00" + bytes(200)),
    "objects.npy": lambda p: _npy_declaring(p, (8,), "|O"),
}


@pytest.mark.parametrize("args, text", [
    (["--radii", "missing.txt"], "missing.txt"),
    (["--initial", "missing.npz"], "missing.npz"),
    (["--periodic", "xw"], "periodic"),
    (["--radius", "table:missing.txt"], "missing.txt"),
    (["--radii", "huge.npy"], "argument --radii: huge.npy: its header declares shape (4000000000,) of float64 "
                              "(32000000000 bytes), more than the 64 bytes of data the file holds"),
    (["--radii", "garbled.npy"], "argument --radii: garbled.npy: not a readable .npy file of radii"),
    (["--radii", "objects.npy"], "argument --radii: objects.npy: holds Python objects"),
])
def test_cli_bad_inputs(tmp_path, args, text):
    for name, damage in DAMAGED_RADII.items():
        damage(tmp_path / name)
    # Refused before anything is allocated: with the address space held to 4 GiB, an allocation of what the
    # header declares would fail otherwise.
    run = subprocess.run([sys.executable, "-m", "spherefill", "--box", "5", *args, "-o", "p.npz"], cwd=tmp_path,
                         capture_output=True, text=True, preexec_fn=_address_space(4 << 30))
    assert run.returncode == 2 and text in run.stderr and "Traceback" not in run.stderr, run.stderr
    assert not (tmp_path / "p.npz").exists()


@pytest.mark.parametrize("args, text", [
    (["--container", "cylinder:1e308:1e308"], "argument --container: 'cylinder:1e308:1e308': radius 1e+308"),
    (["--container", "ball:1e200", "--dimensions", "2"], "argument --container: 'ball:1e200': radius 1e+200 gives "
                                                        "a bounding box of 2e+200 × 2e+200, whose volume inf"),
    (["--mask", "pore.npy", "--voxel-size", "1e300"], "argument --voxel-size: voxel_size 1e+300"),
    (["--mask", "pore.npy", "--voxel-size", "1e-120"], "argument --voxel-size: voxel_size 1e-120"),
    (["--box", "5", "--dimensions", "4", "-o", "p.xyz"], "argument -o/--output: p.xyz: a 4-dimensional packing "
                                                         "cannot be written as .xyz"),
    (["--box", "5", "--dimensions", "4", "-o", "p.npz", "-o", "p.vti", "--voxels", "8"],
     "argument -o/--output: p.vti: voxel images hold boxes of 1 to 3 axes, not 4"),
    (["--box", "5", "5", "5", "5", "-o", "p.gsd"], "argument -o/--output: p.gsd: a 4-dimensional packing"),
])
def test_cli_refuses_sizes_and_outputs_that_cannot_be_before_the_run(tmp_path, args, text):
    np.save(tmp_path / "pore.npy", np.ones((6, 6, 6), bool))
    run = _cli(*args, "--radius", "0.5", "--seed", "3", "--max-spheres", "5", cwd=tmp_path)
    assert run.returncode == 2 and text in run.stderr and "Traceback" not in run.stderr, run.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == ["pore.npy"]


def test_cli_refuses_an_output_a_resumed_run_cannot_be_written_to_before_it_runs(tmp_path):
    sf.pack((5, 5, 5, 5), radius=0.5, seed=3, max_spheres=5, checkpoint=tmp_path / "run.npz")
    run = _cli("--resume", "run.npz", "--max-spheres", "50", "-o", "p.data", cwd=tmp_path)
    assert run.returncode == 2 and "argument -o/--output: p.data: a 4-dimensional packing" in run.stderr, run.stderr
    assert sf.resume(tmp_path / "run.npz").count == 5  # the checkpoint is as it was
