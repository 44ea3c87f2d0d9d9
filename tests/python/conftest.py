import numpy as np
import pytest

import spherefill as sf


def assert_valid_packing(positions, radii, box, min_separation=0.0, wall_padding=0.0):
    """Brute-force check that no two spheres overlap and that every sphere respects the box."""
    positions = np.asarray(positions)
    radii = np.asarray(radii)
    lengths = np.array([box.length_x, box.length_y, box.length_z])
    assert positions.shape == (len(radii), 3)
    for i in range(len(radii)):
        d = positions[i + 1 :] - positions[i]
        if box.periodic:
            d = np.where(d > 0.5 * lengths, d - lengths, d)
            d = np.where(d < -0.5 * lengths, d + lengths, d)
        reach = radii[i + 1 :] + radii[i] + max(min_separation, 0.0)
        assert np.all((d**2).sum(axis=1) >= reach**2 * (1 - 1e-12)), f"sphere {i} overlaps"
    if box.periodic:
        assert np.all((positions >= 0) & (positions <= lengths))
    else:
        margin = radii[:, None] + max(wall_padding, 0.0)
        assert np.all(positions >= margin * (1 - 1e-12))
        assert np.all(positions <= lengths - margin + 1e-12)


def make_simulator(box=(10, 10, 10, True), sampler=None, seed=1, **options):
    o = sf.Options()
    o.random_seed = seed
    for name, value in options.items():
        setattr(o, name, value)
    return sf.Simulator(sf.Domain(*box), sampler or sf.ConstantRadiusSampler(1.0), o)


@pytest.fixture
def simulator():
    return make_simulator(maximum_attempts=2000)
