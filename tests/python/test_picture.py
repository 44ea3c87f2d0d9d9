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
