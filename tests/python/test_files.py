"""Files: written whole or not at all, read back only when sound."""

import io as stdio
import json
import os
import signal
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import spherefill as sf
from spherefill.files import atomic as safeio

from conftest import check_invariants

READABLE = (".npz", ".csv", ".xyz", ".data", ".gsd")


@pytest.fixture(scope="module")
def packing():
    return sf.pack((6, 7, 8), radius="uniform:0.4:0.9", periodic=True, seed=2**64 - 5, max_attempts=3000,
                   max_consecutive_rejections=None)


@pytest.mark.parametrize("suffix", READABLE)
@pytest.mark.parametrize("periodic", [True, False])
def test_every_readable_format_round_trips(tmp_path, suffix, periodic):
    p = sf.pack((5, 6, 7), radius=0.6, periodic=periodic, seed=2**63 + 11, max_attempts=400,
                max_consecutive_rejections=None)
    loaded = sf.load(p.save(tmp_path / f"p{suffix}"))
    assert loaded.box == p.box and loaded.seed == p.seed
    assert np.array_equal(loaded.positions, p.positions) and np.array_equal(loaded.radii, p.radii)
    assert loaded.packing_fraction == p.packing_fraction
    # Files without statistics get them from the spheres with the simulator's own arithmetic.
    derived = ("packing_fraction_geometry", "radius_min", "radius_max", "radius_mean", "radius_median", "radius_std")
    assert {name: loaded.statistics[name] for name in derived} == {name: p.statistics[name] for name in derived}
    check_invariants(loaded)
    empty = sf.Packing(positions=np.empty((0, 3)), radii=np.empty(0), box=p.box, seed=3,
                       statistics=sf.files.readers.statistics_of(np.empty(0), p.box), stopped_by="max_attempts")
    again = sf.load(empty.save(tmp_path / f"empty{suffix}"))
    assert again.count == 0 and again.box == p.box


def test_seed_reads_back_exactly_with_ase(packing, tmp_path):
    import ase.io

    atoms = ase.io.read(packing.save(tmp_path / "p.xyz"), format="extxyz")
    assert int(atoms.info["seed"], 16) == packing.seed == 2**64 - 5


def _replace_npz(path, **changes):
    with np.load(path) as data:
        arrays = {name: data[name] for name in data.files}
    for name, value in changes.items():
        if value is None:
            del arrays[name]
        else:
            arrays[name] = value
    np.savez_compressed(path, **arrays)


def _edit_text(path, edit):
    path.write_text(edit(path.read_text()))


def _huge_declared_npz(path):
    """Positions that declare 200 million spheres in a file of a few kilobytes."""
    with np.load(path) as data:
        arrays = {name: data[name] for name in data.files}
    header = stdio.BytesIO()
    np.lib.format.write_array_header_1_0(header, {"descr": "<f8", "fortran_order": False,
                                                   "shape": (200_000_000, 3)})
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, array in arrays.items():
            if name != "positions":
                buffer = stdio.BytesIO()
                np.save(buffer, array)
                archive.writestr(name + ".npy", buffer.getvalue())
        archive.writestr("positions.npy", header.getvalue() + bytes(4096))


def _replace_gsd_log(path, name, change):
    import gsd.hoomd

    frame = _gsd_frame(path)
    frame.log[name] = change(frame.log[name])
    with gsd.hoomd.open(path, "w") as trajectory:
        trajectory.append(frame)


def _huge_gsd_count(path):
    """A frame whose particles/N announces four billion particles in a file of a few kilobytes."""
    import gsd.fl

    with gsd.fl.open(str(path), "r") as handle:
        chunks = {name: handle.read_chunk(0, name) for name in handle.find_matching_chunk_names("")}
    chunks["particles/N"] = np.array([2**32 - 1], dtype=np.uint32)
    with gsd.fl.open(str(path), "w", application="test", schema="hoomd", schema_version=[1, 4]) as handle:
        for name, data in chunks.items():
            handle.write_chunk(name, data)
        handle.end_frame()


def _closed_cylinder_marked_periodic(path):
    """The record of a cylinder that wraps along its axis in a file whose box is closed."""
    cylinder = sf.Cylinder(3.0, 8.0)
    _replace_npz(path, box_lengths=np.array([6.0, 6.0, 8.0]), periodic=np.bool_(False),
                 periodic_axes=np.zeros(3, bool),
                 container=np.str_(json.dumps(cylinder.description() | {"periodic": True})))


def _add_gsd_log(path, name, value):
    import gsd.hoomd

    frame = _gsd_frame(path)
    frame.log[name] = value
    with gsd.hoomd.open(path, "w") as trajectory:
        trajectory.append(frame)


def _text_bytes(text):
    return np.frombuffer(text.encode(), dtype=np.uint8)


def _lines(edit):
    return lambda text: "".join(edit(text.splitlines(keepends=True)))


def _negative_first_radius(lines):
    *centre, radius = lines[2].split(",")
    return lines[:2] + [",".join(centre + ["-" + radius])] + lines[3:]


DAMAGED = [
    (".npz", "truncated", lambda p: p.write_bytes(p.read_bytes()[: p.stat().st_size // 2]), "readable"),
    (".npz", "not a zip", lambda p: p.write_text("hello"), "readable"),
    (".npz", "nan radius", lambda p: _replace_npz(p, radii=np.r_[np.nan, np.load(p)["radii"][1:]]), "radius"),
    (".npz", "short radii", lambda p: _replace_npz(p, radii=np.load(p)["radii"][1:]), "shape"),
    (".npz", "centre outside", lambda p: _replace_npz(p, positions=np.load(p)["positions"] + 100), "outside"),
    (".npz", "count contradicts", lambda p: _replace_npz(p, statistics_sphere_count=np.uint64(1)), "statistics"),
    (".npz", "fraction contradicts",
     lambda p: _replace_npz(p, statistics_packing_fraction_simulator=np.float64(0.5)), "packing fraction"),
    (".npz", "overlap", lambda p: _replace_npz(
        p, positions=np.r_[np.load(p)["positions"][1:2], np.load(p)["positions"][1:]]), "overlap"),
    (".npz", "short history", lambda p: _replace_npz(p, history_spheres=np.load(p)["history_spheres"][1:]),
     "history"),
    (".npz", "missing array", lambda p: _replace_npz(p, positions=None), "no 'positions' array"),
    (".npz", "huge declared shape", _huge_declared_npz, "more than the file can hold"),
    (".csv", "cut inside the last row", lambda p: p.write_bytes(p.read_bytes()[:-7]), "truncated"),
    (".csv", "last row missing", lambda p: _edit_text(p, _lines(lambda lines: lines[:-1])), "announces"),
    (".csv", "no box comment", lambda p: _edit_text(p, _lines(lambda lines: lines[1:])), "box="),
    (".csv", "negative radius", lambda p: _edit_text(p, _lines(_negative_first_radius)), "negative"),
    (".csv", "text in a row", lambda p: _edit_text(p, lambda t: t[:-3] + "ab\n"), "not numbers"),
    (".xyz", "cut inside the last row", lambda p: p.write_bytes(p.read_bytes()[:-4]), "truncated"),
    (".xyz", "count too large", lambda p: _edit_text(p, lambda t: "9" + t), "announces"),
    (".xyz", "no lattice", lambda p: _edit_text(p, lambda t: t.replace("Lattice", "Lettuce")), "Lattice"),
    (".data", "duplicate id", lambda p: _edit_text(p, lambda t: t.replace("\n2 1 ", "\n1 1 ")), "ids"),
    (".data", "last atom missing", lambda p: _edit_text(p, _lines(lambda lines: lines[:-1])), "announces"),
    (".data", "binary junk", lambda p: p.write_bytes(bytes(range(256)) * 4), "readable"),
    (".gsd", "truncated", lambda p: p.write_bytes(p.read_bytes()[: p.stat().st_size // 2]), "readable"),
    (".gsd", "binary junk", lambda p: p.write_bytes(bytes(range(256)) * 4), "readable"),
    (".gsd", "short radii", lambda p: _replace_gsd_log(p, "spherefill/radius", lambda r: r[1:]), "radii"),
    (".gsd", "overlap", lambda p: _replace_gsd_log(p, "spherefill/position", lambda x: np.r_[x[1:2], x[1:]]),
     "overlap"),
    (".gsd", "huge particle count", _huge_gsd_count, "4294967295 particles, more than the file can hold"),
    (".gsd", "container not of the box", lambda p: _add_gsd_log(
        p, "spherefill/container", _text_bytes(json.dumps(sf.Ball(3.0).description()))), "not the file's box"),
    (".gsd", "container not a description", lambda p: _add_gsd_log(p, "spherefill/container", _text_bytes("{")),
     "not a container description"),
    (".npz", "closed cylinder marked periodic", _closed_cylinder_marked_periodic, "not the file's box"),
    (".npz", "unknown method", lambda p: _replace_npz(p, method=np.str_("magic")), "unknown method"),
    (".xyz", "cylinder too large", lambda p: _edit_text(p, lambda t: t.replace(
        "seed=", 'container="cylinder:1e308:8.0:z" seed=')), "container: radius 1e\\+308"),
    (".xyz", "cylinder of another box", lambda p: _edit_text(p, lambda t: t.replace(
        "seed=", 'container="cylinder:3.0:8.0:z:periodic" seed=')), "not the file's box"),
    (".npz", "densify record not an object", lambda p: _replace_npz(p, densified=np.str_("[1, 2]")),
     "array 'densified' must hold a JSON object"),
    (".csv", "densify record cut", lambda p: _edit_text(p, lambda t: t.replace(
        "\nx,y,z,radius", '\n# spherefill densified: {"steps": 1\nx,y,z,radius')), "spherefill densified.* not JSON"),
    (".data", "densify record not an object", lambda p: _edit_text(p, lambda t: t.replace(
        "\n\n", "\n# densified by spherefill: 0.6\n\n", 1)), "densified by spherefill.* must hold a JSON object"),
    (".xyz", "densify value not JSON", lambda p: _edit_text(p, lambda t: t.replace(
        "seed=", "densified_radii=grown seed=")), "densified_radii is not JSON"),
    (".gsd", "densify record not text", lambda p: _add_gsd_log(p, "spherefill/densified", np.arange(3.0)),
     "log/spherefill/densified must hold the bytes of a text"),
]


@pytest.mark.parametrize("suffix, name, damage, text", DAMAGED, ids=[f"{s} {n}" for s, n, _, _ in DAMAGED])
def test_damaged_files_get_one_clear_error(packing, tmp_path, suffix, name, damage, text):
    path = packing.save(tmp_path / f"p{suffix}")
    damage(path)
    with pytest.raises(sf.PackingFileError, match=text) as caught:
        sf.load(path)
    assert str(path) in str(caught.value)


def _gsd_frame(path):
    import gsd.hoomd

    with gsd.hoomd.open(path) as trajectory:
        return trajectory[0]


def _expected_classes(radii, types):
    """Size classes from 1, by the definition: equal widths between the smallest and largest radius, or the
    boundaries given with a radius on one in the class above."""
    if isinstance(types, int):
        low, high = radii.min(), radii.max()
        return np.minimum(np.floor((radii - low) / (high - low) * types), types - 1).astype(int) + 1
    return 1 + np.sum(radii[:, None] >= np.array(types)[None, :], axis=1)


SIZE_CLASSES = [((7.0, 8.0, 9.0), 3, [1.0, 2.0, 3.0]), ((7.0, 8.0, 9.0), [0.55, 0.7], 2500.0),
                ((12.0, 10.0), 2, 2.0)]


@pytest.mark.parametrize("box, types, density", SIZE_CLASSES)
def test_lammps_reads_atom_types_by_size_class_and_their_masses(tmp_path, box, types, density):
    from test_pack import _lammps_reader

    p = sf.pack(box, radius="uniform:0.4:0.9", periodic=True, seed=5, max_attempts=3000)
    path = p.save(tmp_path / "p.data", types=types, density=density)
    machine = _lammps_reader()
    try:
        machine.commands_string(f"dimension {len(box)}\natom_style sphere\nboundary p p p\nread_data {path}")
        order = np.argsort(machine.numpy.extract_atom("id"))
        kinds, masses = machine.numpy.extract_atom("type")[order], machine.numpy.extract_atom("rmass")[order]
        assert machine.extract_global("ntypes") == (types if isinstance(types, int) else len(types) + 1)
    finally:
        machine.close()
    expected = _expected_classes(p.radii, types)
    assert np.array_equal(kinds, expected)
    rho = np.broadcast_to(density, (expected.max(),))[expected - 1]
    # LAMMPS makes each mass the density times the volume of a sphere, disks included.
    assert np.allclose(masses, rho * 4.1887902047863905 * p.radii ** 3, rtol=1e-12)
    assert sf.load(path) == sf.load(p.save(tmp_path / "plain.data"))


@pytest.mark.parametrize("box, types, density", SIZE_CLASSES)
def test_gsd_holds_the_box_diameters_types_and_masses_and_reads_back_exactly(tmp_path, box, types, density):
    import freud

    p = sf.pack(box, radius="uniform:0.4:0.9", periodic=(True, False) + (True,) * (len(box) - 2), seed=5,
                max_attempts=3000)
    path = p.save(tmp_path / "p.gsd", types=types, density=density)
    back = sf.load(path)
    assert back.same_spheres(p) and back.box == p.box and back.seed == p.seed
    frame, d = _gsd_frame(path), len(box)
    freud_box = freud.box.Box.from_box(frame.configuration.box, dimensions=frame.configuration.dimensions)
    assert frame.configuration.dimensions == d and freud_box.is2D == (d == 2)
    assert np.allclose(freud_box.L[:d], box) and frame.particles.N == p.count
    assert np.array_equal(frame.particles.diameter, (2 * p.radii).astype(np.float32))
    expected, classes = _expected_classes(p.radii, types), types if isinstance(types, int) else len(types) + 1
    assert np.array_equal(frame.particles.typeid + 1, expected)
    assert frame.particles.types == [str(k) for k in range(1, classes + 1)]
    area_or_volume = np.pi * p.radii ** 2 if d == 2 else 4.1887902047863905 * p.radii ** 3
    rho = np.broadcast_to(density, (classes,))[expected - 1]
    assert np.allclose(frame.particles.mass, rho * area_or_volume, rtol=1e-6)
    # The centres, in HOOMD's frame about the box centre, lie in freud's box.
    assert np.allclose(freud_box.wrap(frame.particles.position), frame.particles.position, atol=1e-5)


def test_cli_writes_types_and_densities(tmp_path):
    def cli(*args):
        return subprocess.run([sys.executable, "-m", "spherefill", "--box", "8", "--periodic", "--radius",
                               "uniform:0.5:1.0", "--max-spheres", "5e1", "--seed", "4", "--quiet", *args],
                              cwd=tmp_path, capture_output=True, text=True, timeout=120)

    run = cli("-o", "p.data", "-o", "p.gsd", "-o", "p.npz", "--types", "0.75", "--density", "2500,2700")
    assert run.returncode == 0, run.stderr
    p = sf.load(tmp_path / "p.npz")
    assert (tmp_path / "p.data").read_text() == p.save(tmp_path / "q.data", types=[0.75], density=[2500, 2700]) \
        .read_text()
    assert np.array_equal(_gsd_frame(tmp_path / "p.gsd").particles.typeid, (p.radii >= 0.75).astype(np.uint32))
    for args, text in ((["-o", "p.xyz", "--types", "2"], "argument --types: applies to -o files ending in .data"),
                       (["-o", "p.data", "--types", "2", "--density", "1,2,3"], "one density or one per type (2)"),
                       (["-o", "p.data", "--types", "0.9,0.6"], "argument --types: must be")):
        run = cli(*args)
        assert run.returncode == 2 and text in run.stderr, run.stderr


def test_a_gsd_file_of_another_program_loads_in_its_periodic_box(tmp_path):
    import gsd.hoomd

    frame = gsd.hoomd.Frame()
    frame.configuration.box = [10.0, 10.0, 0.0, 0.0, 0.0, 0.0]
    frame.configuration.dimensions = 2
    frame.particles.N = 3
    frame.particles.position = np.array([[-5.0, -5.0, 0], [0.0, 0.0, 0], [4.0, -2.0, 0]], dtype=np.float32)
    frame.particles.diameter = np.array([1.0, 2.0, 1.5], dtype=np.float32)
    frame.particles.types = ["A"]
    with gsd.hoomd.open(tmp_path / "hoomd.gsd", "w") as trajectory:
        trajectory.append(frame)
    packing = sf.load(tmp_path / "hoomd.gsd")
    assert packing.box == sf.Box([10.0, 10.0], periodic=True) and packing.seed is None
    assert packing.positions.tolist() == [[0.0, 0.0], [5.0, 5.0], [9.0, 3.0]]
    assert packing.radii.tolist() == [0.5, 1.0, 0.75]
    with pytest.raises(ValueError, match=r"cannot be written as \.gsd; use"):
        sf.pack((30.0,), radius=0.5, max_spheres=3).save(tmp_path / "rods.gsd")
    with pytest.raises(ValueError, match="types and density are written to .data and .gsd files only"):
        packing.save(tmp_path / "p.xyz", types=2)


def _off(name, statistics):
    """A value of the statistic ``name`` that the spheres contradict (or that is out of range)."""
    value = statistics[name]
    if name == "consecutive_rejections":
        return statistics["rejected_insertions"] + 1
    if name == "total_runtime_seconds":
        return -1.0
    return value + 2 if isinstance(value, int) else np.nextafter(value, np.inf)


@pytest.mark.parametrize("name", sf.packing.STATISTICS_FIELDS)
def test_a_stored_statistic_that_is_nan_or_not_that_of_the_spheres_is_refused(packing, tmp_path, name):
    path = packing.save(tmp_path / "p.npz")
    for value in (np.nan, _off(name, packing.statistics)):
        _replace_npz(path, **{"statistics_" + name: np.asarray(value)})
        with pytest.raises(sf.PackingFileError, match=name) as caught:
            sf.load(path)
        assert str(path) in str(caught.value)
    assert sf.load(path, check=False).count == packing.count


def test_statistics_a_run_could_not_complete_are_taken_only_all_at_zero(packing, tmp_path):
    """A run whose end ran short of memory leaves its median, spread and geometric fraction at 0.0."""
    path = packing.save(tmp_path / "p.npz")
    never = {"statistics_" + name: np.float64(0.0) for name in ("radius_median", "radius_std",
                                                                  "packing_fraction_geometry")}
    _replace_npz(path, **never)
    assert sf.load(path).statistics["radius_median"] == 0.0
    _replace_npz(path, statistics_radius_std=np.float64(packing.statistics["radius_std"]))
    with pytest.raises(sf.PackingFileError, match="never completed"):
        sf.load(path)


def test_check_false_skips_only_the_content_checks(packing, tmp_path):
    path = packing.save(tmp_path / "p.npz")
    _replace_npz(path, statistics_packing_fraction_simulator=np.float64(0.5))
    assert sf.load(path, check=False).packing_fraction == 0.5
    _replace_npz(path, radii=-np.load(path)["radii"])
    with pytest.raises(sf.PackingFileError, match="negative"):
        sf.load(path, check=False)


def test_periodic_box_survives_csv_and_a_contradicting_box_is_refused(packing, tmp_path):
    path = packing.save(tmp_path / "p.csv")
    assert sf.load(path).box == packing.box
    with pytest.raises(sf.PackingFileError, match="not the box given"):
        sf.load(path, box=sf.Domain(6, 7, 8, periodic=False))
    foreign = tmp_path / "foreign.csv"
    for text in ("x,y,z,radius\n1,1,1,0.5\n3,3,3,0.5\n", "1,1,1,0.5\n3,3,3,0.5\n"):
        foreign.write_text(text)
        with pytest.raises(sf.PackingFileError, match="box="):
            sf.load(foreign)
        assert sf.load(foreign, box=sf.Domain(5, 5, 5)).count == 2


@pytest.mark.parametrize("suffix", sf.FORMATS)
def test_a_signal_during_a_write_leaves_the_earlier_file(packing, tmp_path, monkeypatch, suffix):
    path = packing.save(tmp_path / f"p{suffix}")
    before = path.read_bytes()
    smaller = sf.pack(6, radius=0.5, seed=1, max_spheres=3)

    def interrupted_sync(descriptor):
        os.kill(os.getpid(), signal.SIGINT)  # Python raises KeyboardInterrupt on its next instruction

    monkeypatch.setattr(safeio.os, "fsync", interrupted_sync)
    with pytest.raises(KeyboardInterrupt):
        smaller.save(path)
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == [path.name]


def test_a_full_disk_leaves_the_earlier_file(packing, tmp_path):
    """The file size limit makes every write past 64 KiB fail as a full disk does (EFBIG instead of ENOSPC)."""
    path = packing.save(tmp_path / "p.csv")
    before = path.read_bytes()
    script = (
        "import resource, signal, sys, spherefill as sf\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "p = sf.pack(20, radius=0.3, periodic=True, seed=4, max_spheres=5000)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))\n"
        "try:\n    p.save(sys.argv[1])\nexcept OSError as error:\n    print(error.errno)\n"
    )
    run = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stdout.strip() == "27", run.stderr  # EFBIG
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == [path.name]


# What each format holds of a packing besides its spheres and box; what it does not hold loads as not known.
HELD = {
    ".npz": {"seed", "container", "run", "densified"},
    ".csv": {"seed", "densified"},
    ".xyz": {"seed", "container", "densified"},
    ".data": {"seed", "densified"},
    ".gsd": {"seed", "container", "densified"},
}


@pytest.fixture(scope="module")
def placed_and_densified():
    """A packing as placed (by voxels, up to a sphere limit) and the same pushed denser by LAMMPS."""
    p = sf.pack(sf.Ball(3.0, 1.0), radius="uniform:0.4:0.6", seed=2**63 + 5, saturate=True, max_spheres=30)
    assert (p.method, p.stopped_by) == ("voxels", "max_spheres")
    return p, sf.densify(p, 0.4)


@pytest.mark.parametrize("densified", [False, True], ids=["placed", "densified"])
@pytest.mark.parametrize("suffix", READABLE)
def test_every_format_brings_back_what_it_holds_and_invents_nothing(tmp_path, suffix, densified,
                                                                    placed_and_densified):
    p = placed_and_densified[densified]
    back = sf.load(p.save(tmp_path / f"p{suffix}"))
    held = HELD[suffix]
    assert back.same_spheres(p) and back.box == p.box
    assert back.seed == (p.seed if "seed" in held else None)
    assert back.container == (p.container if "container" in held else None)
    # The densify record to the bit (its floats included), or nothing: never one invented.
    assert json.dumps(back.densified) == json.dumps(p.densified if "densified" in held else {})
    assert bool(back.densified) == densified
    if "run" in held:
        assert back == p and (back.method, back.stopped_by, back.radius_law) == (p.method, p.stopped_by,
                                                                                 p.radius_law)
        assert np.array_equal(back.accepted_at, p.accepted_at)
    else:
        assert (back.method, back.stopped_by, back.radius_law, back.accepted_at) == ("unknown", "unknown", "", None)
    # What is not known travels on as not known, and the summary says so.
    again = sf.load(back.save(tmp_path / "again.npz"))
    assert (again.method, again.stopped_by) == (back.method, back.stopped_by)
    assert again.summary()["method"] == back.method and again.table()


@pytest.fixture(scope="module")
def wide():
    """A saturated packing whose attempts went past 2^64: its counts have high words in files."""
    p = sf.pack((10, 10, 10), radius="uniform:0.4:0.6", seed=1)
    assert p.stopped_by == "saturated" and p.statistics["attempted_insertions"] > 2**64
    return p


def _word(name, index, value):
    """A change of one word of the array ``name`` of a .npz file (``value`` of the word found there)."""
    def change(path):
        words = np.load(path)[name].copy()
        words[index] = value(int(words[index]))
        _replace_npz(path, **{name: words})
    return change


# Only the last sphere of the wide packing was accepted past 2^64 attempts, at high word 25 of an attempt count
# whose high word is 70: each change contradicts the counters through the high words alone.
WIDE_DAMAGED = [
    ("an acceptance after the last attempt", _word("accepted_at_high", -1, lambda high: 2**64 - 1),
     "accepted_at must rise"),
    ("a falling acceptance", _word("accepted_at_high", -2, lambda high: 26), "accepted_at must rise"),
    ("rejections in a row that are not the attempts since the last acceptance",
     _word("accepted_at_high", -1, lambda high: high - 1), "consecutive_rejections .* is not the count of attempts"),
    ("a history past the attempt count", _word("history_attempts_high", -1, lambda high: high + 1),
     "history's attempts must rise"),
]


@pytest.mark.parametrize("damage, text", [case[1:] for case in WIDE_DAMAGED], ids=[case[0] for case in WIDE_DAMAGED])
def test_wide_counts_that_contradict_the_counters_are_refused(wide, tmp_path, damage, text):
    path = wide.save(tmp_path / "p.npz")
    assert np.load(path)["accepted_at_high"][-3:].tolist() == [0, 0, 25]
    assert int(np.load(path)["statistics_attempted_insertions_high"]) == 70
    assert sf.load(path) == wide
    damage(path)
    with pytest.raises(sf.PackingFileError, match=text) as caught:
        sf.load(path)
    assert str(path) in str(caught.value)
    assert sf.load(path, check=False).count == wide.count
