"""The picture: written for every kind of packing, with a title that says what was packed."""

import numpy as np
import pytest

import spherefill as sf
from spherefill.analysis import picture as plotting


@pytest.mark.parametrize("kwargs, words", [
    ({"box": 8, "radius": 1.0, "periodic": True}, ["8 × 8 × 8 box, periodic", "Constant(radius=1.0)", "seed 5"]),
    ({"box": (9, 8, 7), "radius": "lognormal:0.8:0.25:0.3:2.0"}, ["closed", "LogNormal(median=0.8", "seed 5"]),
])
def test_picture_for_each_kind(tmp_path, kwargs, words):
    packing = sf.pack(seed=5, max_consecutive_rejections=5000, **kwargs)
    assert packing.plot(tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    text = plotting.title(packing)
    assert all(word in text for word in words) and f"{packing.count:,} spheres" in text


def test_picture_of_a_file_without_kinetics(tmp_path):
    packing = sf.pack(8, radius=1.0, periodic=True, seed=5, max_spheres=30)
    loaded = sf.load(packing.save(tmp_path / "p.csv"), box=packing.box)
    assert loaded.accepted_at is None
    assert loaded.plot(tmp_path / "p.png").exists()


@pytest.mark.parametrize("normal", [0, 1, 2])
def test_cut_circles_are_the_spheres_the_plane_meets(normal):
    packing = sf.pack((9, 8, 7), radius="uniform:0.5:1.0", periodic=True, seed=2, max_spheres=60)
    lengths = np.array([9.0, 8.0, 7.0])
    circles = plotting.plane_cut(packing, normal)
    offset = packing.positions[:, normal] - 0.5 * lengths[normal]
    offset -= lengths[normal] * np.round(offset / lengths[normal])
    met = np.abs(offset) < packing.radii
    expected = np.sqrt(packing.radii[met] ** 2 - offset[met] ** 2)
    # Every cut sphere appears at least once (more often where a periodic face splits its circle).
    assert set(np.round(expected, 12)) == set(np.round(circles[:, 2], 12))


def _in_parts(packing, folder):
    sf.files.write_parts(packing, folder)
    return sf.files.open_parts(folder)


@pytest.mark.parametrize("box, radius", [
    ((150.0, 150.0), 1.0),                 # disks: the central region is a square inside the box
    ((110.0, 110.0, 110.0), 1.0),          # spheres: a central cube
    ((150.0, 140.0), "uniform:0.5:1.5"),   # unequal disks: the radius distributions
])
def test_parts_picture_reads_what_the_whole_packing_shows(tmp_path, box, radius):
    packing = sf.pack(box, radius=radius, periodic=True, seed=3, target_packing_fraction=0.3)
    whole = plotting._WholeSource(packing)
    parts = plotting._PartsSource(_in_parts(packing, tmp_path / "run"))
    assert parts.region.count < 0.6 * packing.count     # the region really is a part of the box
    assert parts.diameter == pytest.approx(whole.diameter, rel=1e-12)
    # The cuts: the circles of the central part, from the region alone, are the whole packing's.
    d = len(box)
    window = plotting._CUT_DIAMETERS * whole.diameter
    for plane in [(0, 1)] + ([(0, 2)] if d == 3 else []):
        shown = []
        for source in (whole, parts):
            circles = plotting.slice_circles(source.near_middle, plane)
            middle = 0.5 * np.asarray(box)[list(plane)]
            inside = np.all(np.abs(circles[:, :2] - middle) < 0.5 * window + circles[:, 2:], axis=1)
            shown.append(np.unique(np.round(circles[inside], 9), axis=0))
        assert len(shown[0]) > 50 and np.array_equal(shown[0], shown[1])
    for axis in {0, d - 1}:
        z, density = parts.profile(axis)
        assert np.allclose(z, whole.profile(axis)[0]) and np.allclose(density, whole.profile(axis)[1], atol=1e-12)
    if whole.radii_differ:
        assert np.array_equal(parts.radius_edges, whole.radius_edges)
        assert np.allclose(parts.radius_densities(), whole.radius_densities(), rtol=1e-12, atol=0)
        return
    # The gaps drawn are those of the whole packing, for the spheres well inside the region.
    gaps = sf.analysis.nearest_gaps(packing)
    lookup = {tuple(p): g for p, g in zip(np.round(packing.positions, 9), gaps)}
    region_positions = np.round(parts.near_middle.positions, 9)
    region_positions = np.where(region_positions >= np.asarray(box), region_positions - np.asarray(box),
                                region_positions)
    region_gaps = sf.analysis.nearest_gaps(parts.region)
    chosen = np.flatnonzero(parts.gapped)
    assert len(chosen) > 100
    assert np.allclose(region_gaps[chosen], [lookup[tuple(region_positions[k])] for k in chosen], rtol=1e-12)


@pytest.mark.parametrize("box, radius", [(40.0, 1.0), ((30.0, 25.0), "uniform:0.5:1.0"), ((60.0,), 1.0)])
def test_parts_picture_is_drawn(tmp_path, box, radius):
    packing = sf.pack(box, radius=radius, periodic=True, seed=3, max_spheres=300)
    path = plotting.plot(_in_parts(packing, tmp_path / "run"), tmp_path / "p.png")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_a_tiled_packing_draws_its_kinetics_from_the_runs_records(tmp_path):
    packing = sf.pack(30.0, radius=1.0, periodic=True, method="tiles", saturate=True, seed=4)
    assert packing.accepted_at is None
    for source in (plotting._WholeSource(packing), plotting._PartsSource(_in_parts(packing, tmp_path / "run"))):
        t, fraction = plotting._recorded_kinetics(source)
        # RSA time: attempts × sphere volume / box volume, at each record; the last is the packing's own.
        unit = 4 / 3 * np.pi / 30.0 ** 3
        kept = packing.history["attempts"] > 0
        assert np.allclose(t, packing.history["attempts"][kept] * unit, rtol=1e-12)
        assert np.all(np.diff(fraction) >= 0) and fraction[-1] == pytest.approx(packing.packing_fraction)
    assert packing.plot(tmp_path / "p.png").exists()
