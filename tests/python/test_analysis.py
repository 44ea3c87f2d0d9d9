"""Structure analysis against independent results: ideal gas, brute force over all pairs, freud's RDF, exact
volumes."""

import numpy as np
import pytest

import spherefill as sf
from spherefill import analysis

from conftest import _minimum_image


def _record(positions, radii, box):
    return sf.Packing(positions=np.asarray(positions, dtype=np.float64), radii=np.asarray(radii, dtype=np.float64),
                      box=box, seed=None, statistics={"packing_fraction_simulator": 0.0},
                      stopped_by="unknown")


def _all_gaps(packing):
    """Brute force: every surface gap, minimum image on the periodic axes; the diagonal is +inf."""
    lengths = analysis.box_lengths(packing.box)
    periodic = np.array(analysis.periodic_axes(packing.box))
    d = packing.positions[:, None, :] - packing.positions[None, :, :]
    d = np.where(periodic, _minimum_image(d, lengths), d)
    gaps = np.sqrt((d ** 2).sum(-1)) - packing.radii[:, None] - packing.radii[None, :]
    np.fill_diagonal(gaps, np.inf)
    return gaps


@pytest.fixture(scope="module")
def periodic_packing():
    return sf.pack(16, radius=1.0, periodic=True, seed=11, max_consecutive_rejections=200_000)


@pytest.mark.parametrize("periodic, max_centres", [(True, None), (False, None), (True, 2000), (False, 2000)])
def test_ideal_gas_has_g_of_one(periodic, max_centres):
    points = np.random.default_rng(5).uniform(0.0, 20.0, (4000, 3))
    gas = _record(points, np.zeros(len(points)), sf.Domain(20, 20, 20, periodic))
    r, g = analysis.pair_correlation(gas, 6.0, bins=20, max_centres=max_centres)
    assert np.allclose(r, np.arange(20) * 0.3 + 0.15)
    assert np.all(np.abs(g[r > 1.5] - 1) < 0.08)
    assert abs(g[r > 1.5].mean() - 1) < 0.015


def test_packing_g_is_zero_inside_contact_and_one_far_away(periodic_packing):
    r, g = analysis.pair_correlation(periodic_packing, 7.5, bins=75)
    assert np.all(g[r < 1.95] == 0)
    assert g[(r > 2.0) & (r < 2.1)][0] > 1.5  # the RSA contact peak
    assert abs(g[r > 5].mean() - 1) < 0.05


def test_freud_rdf_agrees_with_ours(periodic_packing):
    import freud

    n = periodic_packing.count
    r, g = analysis.pair_correlation(periodic_packing, 7.5, bins=30)
    theirs = freud.density.RDF(bins=30, r_max=7.5)
    theirs.compute(analysis.to_freud(periodic_packing))
    assert np.allclose(theirs.bin_centers, r, atol=1e-6)
    # freud counts each point's n neighbours against n/V, we against the n - 1 other points, which makes an
    # ideal gas exactly 1: the two differ by that factor alone (bin counts agree exactly).
    assert np.allclose(theirs.rdf * n / (n - 1), g, rtol=1e-5)


@pytest.mark.parametrize("box", [(16.0, 16.0, 16.0), (30.0, 28.0)])
def test_periodic_g_by_freud_has_the_pair_counts_made_here(box):
    """In a periodic box of two or three axes freud's RDF answers; with max_centres the pairs are counted here,
    in double precision: every bin holds the same pairs."""
    packing = sf.pack(box, radius=1.0, periodic=True, seed=11)
    r, g = analysis.pair_correlation(packing, 6.0, bins=40)
    counted_r, counted = analysis.pair_correlation(packing, 6.0, bins=40, max_centres=packing.count)
    assert np.array_equal(r, counted_r) and np.allclose(g, counted, rtol=1e-5, atol=0)


def test_closed_box_g_levels_at_one():
    packing = sf.pack(24, radius=1.0, seed=4, max_consecutive_rejections=200_000)
    r, g = analysis.pair_correlation(packing, 7.0, bins=35)
    assert np.all(g[r < 1.95] == 0)
    assert abs(g[r > 5].mean() - 1) < 0.05


@pytest.mark.parametrize("box, radius", [
    (sf.Domain(9, 10, 11, True), "uniform:0.3:1.2"),
    (sf.Domain(9, 10, 11, False), "uniform:0.3:1.2"),
    (sf.Domain(9, 9, 9, True), 0.8),
])
def test_contacts_and_gaps_match_brute_force(box, radius):
    packing = sf.pack(box, radius=radius, seed=8, max_consecutive_rejections=200_000)
    gaps = _all_gaps(packing)
    assert np.allclose(analysis.nearest_gaps(packing), gaps.min(axis=1), rtol=0, atol=1e-12)
    for tolerance in (0.0, 0.02, 0.3):
        assert np.array_equal(analysis.contacts(packing, tolerance), (gaps <= tolerance).sum(axis=1))


def test_mixed_periodicity_wraps_only_the_periodic_axes():
    rng = np.random.default_rng(2)
    box = sf.Domain(6.0, 7.0, 8.0, periodic=(True, False, True))
    packing = _record(rng.uniform(0, 1, (300, 3)) * [6.0, 7.0, 8.0], rng.uniform(0.05, 0.15, 300), box)
    gaps = _all_gaps(packing)
    assert np.allclose(analysis.nearest_gaps(packing), gaps.min(axis=1), rtol=0, atol=1e-12)
    assert np.array_equal(analysis.contacts(packing, 0.1), (gaps <= 0.1).sum(axis=1))
    freud_box, points = analysis.to_freud(packing)
    assert tuple(freud_box.periodic) == (True, False, True)
    assert np.allclose(points.max(axis=0) <= [3.0, 3.5, 4.0], True)


@pytest.mark.parametrize("periodic", [True, False])
@pytest.mark.parametrize("axis", [0, "y", 2])
def test_density_profile_integrates_to_the_packing_fraction(periodic, axis):
    packing = sf.pack((10, 12, 14), radius="uniform:0.5:1.5", periodic=periodic, seed=3,
                      max_consecutive_rejections=200_000)
    x, density = analysis.density_profile(packing, axis=axis, bins=37)
    assert len(x) == 37 and np.all(density >= 0) and np.all(density <= 1)
    assert density.mean() == pytest.approx(packing.packing_fraction, rel=1e-12)


def test_closed_walls_leave_a_thin_skin_and_a_dense_first_layer():
    packing = sf.pack(16, radius=1.0, seed=6, max_consecutive_rejections=200_000)
    x, density = analysis.density_profile(packing, axis="z", bins=160)
    # Spheres only touch a wall, so the slab at the wall is nearly empty; the spheres lined up against it
    # make the next layer denser than the middle of the box.
    assert density[0] < 0.05 and density[-1] < 0.05
    middle = density[(x > 5) & (x < 11)].mean()
    assert density[(x > 0.8) & (x < 1.6)].max() > 1.1 * middle


@pytest.mark.parametrize("call, text", [
    (lambda p: analysis.pair_correlation(p, 9.0), "half the periodic box"),
    (lambda p: analysis.pair_correlation(p, 3.0, bins=0), "bins"),
    (lambda p: analysis.contacts(p, -1.0), "tolerance"),
    (lambda p: analysis.density_profile(p, axis="w"), "axis"),
])
def test_bad_arguments_are_explained(periodic_packing, call, text):
    with pytest.raises(ValueError, match=text):
        call(periodic_packing)


def test_to_ase_keeps_box_radii_and_periodicity(periodic_packing):
    atoms = analysis.to_ase(periodic_packing)
    assert len(atoms) == periodic_packing.count
    assert np.allclose(atoms.cell.lengths(), [16, 16, 16]) and all(atoms.pbc)
    assert np.array_equal(atoms.get_array("radius"), periodic_packing.radii)
    assert np.array_equal(atoms.positions, periodic_packing.positions)


def test_accepted_at_is_the_attempt_of_each_acceptance(tmp_path):
    packing = sf.pack(8, radius=1.0, periodic=True, seed=9, max_attempts=5000)
    # One attempt at a time through the simulator: the attempts that returned True.
    o = sf.Options()
    o.random_seed = 9
    sim = sf.Simulator(sf.Domain(8, 8, 8, True), sf.ConstantRadiusSampler(1.0), o)
    expected = [k for k in range(1, 5001) if sim._cpp_attempt_single_insertion()]
    assert packing.accepted_at.dtype == np.uint64
    assert packing.accepted_at.tolist() == expected
    assert sf.load(packing.save(tmp_path / "p.npz")).accepted_at.tolist() == expected


def test_kinetics_follows_the_acceptances():
    packing = sf.pack(10, radius=1.0, periodic=True, seed=2, max_consecutive_rejections=20_000)
    t, fraction = analysis.kinetics(packing, points=300)
    unit = 4.1887902047863905 / 1000.0
    assert np.all(np.diff(t) > 0) and np.all(np.diff(fraction) >= 0)
    assert t[-1] == pytest.approx(packing.statistics["attempted_insertions"] * unit)
    assert fraction[-1] == pytest.approx(packing.packing_fraction, rel=1e-12)
    # At the time of the k-th acceptance exactly k spheres are in.
    k = 5
    at = np.searchsorted(t, packing.accepted_at[k - 1] * unit * (1 - 1e-12))
    if np.isclose(t[at], packing.accepted_at[k - 1] * unit):
        assert fraction[at] == pytest.approx(k * unit)


def test_requested_radii_rebuild_the_law():
    packing = sf.pack(12, radius="lognormal:0.8:0.25:0.3:2.0", periodic=True, seed=1, max_spheres=50)
    drawn = analysis.requested_radii(packing, 20_000)
    assert drawn.min() >= 0.3 and drawn.max() <= 2.0
    assert np.median(drawn) == pytest.approx(0.8, rel=0.02)
    assert analysis.requested_radii(_record(np.zeros((0, 3)), [], sf.Domain(1, 1, 1))) is None
