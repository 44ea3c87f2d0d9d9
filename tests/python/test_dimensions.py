"""Rods, disks and hyperspheres: the published constants of random sequential addition in one and two dimensions,
and everything around a packing (files, analysis, pictures, the command line) in dimensions other than three."""

import math
import subprocess
import sys

import numpy as np
import pytest
from scipy import integrate, special

import spherefill as sf

from conftest import check_invariants

# Rényi's parking constant: cars of length 1 parked at random on a long line cover this fraction of it.
RENYI = 0.7475979202534
# Saturated RSA of equal disks, Zhang and Torquato, Phys. Rev. E 88, 053312 (2013).
DISKS = 0.547067


def test_rods_saturate_at_renyis_constant():
    fractions = [sf.pack((10_000.0,), radius=0.5, periodic=True, seed=seed, saturate=True).packing_fraction
                 for seed in range(1, 51)]
    mean, error = np.mean(fractions), np.std(fractions, ddof=1) / math.sqrt(len(fractions))
    assert error < 5e-4
    # A ring of 10^4 car lengths lies within 10^-4 of the infinite line.
    assert abs(mean - RENYI) < 4 * error + 1e-4, (mean, error)


def _renyi_kinetics(t):
    """The exact coverage of the parking problem at time t (attempts per unit length, cars of length 1):
    φ(t) = ∫₀ᵗ exp(-2 ∫₀ᵘ (1 - e^(-v))/v dv) du, the inner integral being γ + ln u + E1(u)."""
    def density(u):
        return math.exp(-2.0 * (np.euler_gamma + math.log(u) + special.exp1(u))) if u > 0 else 1.0
    return integrate.quad(density, 0.0, t)[0]


def test_rod_kinetics_follow_the_exact_solution():
    length, seeds = 5_000.0, 20
    times = np.array([0.25, 1.0, 3.0])
    samples = []
    for seed in range(1, seeds + 1):
        p = sf.pack((length,), radius=0.5, periodic=True, seed=seed, max_attempts=int(3.0 * length))
        t, fraction = p.kinetics(points=400)
        samples.append(np.interp(times, t, fraction))
    samples = np.array(samples)
    mean, error = samples.mean(axis=0), samples.std(axis=0, ddof=1) / math.sqrt(seeds)
    exact = np.array([_renyi_kinetics(t) for t in times])
    # At low density φ = t - t² + (5/6) t³ + O(t⁴); the coverage rises towards Rényi's constant.
    assert exact[0] == pytest.approx(0.25 - 0.25 ** 2 + 5 / 6 * 0.25 ** 3, abs=3e-3)
    assert np.all(np.diff(exact) > 0) and exact[-1] < RENYI
    assert np.all(np.abs(mean - exact) < 4 * error + 2e-3), (mean, exact, error)


def test_disks_saturate_at_the_published_fraction():
    fractions = [sf.pack((60.0, 60.0), radius=1.0, periodic=True, seed=seed, saturate=True).packing_fraction
                 for seed in range(1, 21)]
    mean, error = np.mean(fractions), np.std(fractions, ddof=1) / math.sqrt(len(fractions))
    # A periodic square of 30 diameters saturates within a few thousandths of the infinite plane.
    assert abs(mean - DISKS) < 4 * error + 2e-3, (mean, error)


def _disk_pair_correlation_features(packings):
    """Where g(r) of radius-1 disks peaks, its first minimum (position and value of a five-bin running mean
    below two diameters) and where it climbs back through 1 towards the second shell."""
    r, _ = packings[0].pair_correlation(6.0, bins=150)
    g = np.mean([p.pair_correlation(6.0, bins=150)[1] for p in packings], axis=0)
    smooth = np.convolve(g, np.ones(5) / 5, mode="same")
    window = np.flatnonzero((r > 2.2) & (r < 3.9))
    lowest = window[np.argmin(smooth[window])]
    back = lowest + np.argmax(g[lowest:] >= 1.0)
    return r[np.argmax(g)], r[lowest], smooth[lowest], r[back]


def test_saturated_disks_pair_correlation_matches_plain_darts():
    # Plain darts near saturation are the reference process; voxels must reach the same structure, not one
    # biased by where they aim. Disjoint seeds: both methods begin with the same darts.
    saturated = _disk_pair_correlation_features(
        [sf.pack((50.0, 50.0), radius=1.0, periodic=True, seed=seed) for seed in range(1, 7)])
    darts = _disk_pair_correlation_features(
        [sf.pack((50.0, 50.0), radius=1.0, periodic=True, seed=seed, method="darts",
                 max_consecutive_rejections=300_000) for seed in range(1001, 1007)])
    for peak, minimum, lowest, back in (saturated, darts):
        assert peak == pytest.approx(2.02)  # the bin just above contact
        assert 3.0 < minimum < 3.9 and 0.65 < lowest < 0.9
        assert 3.7 < back < 4.3  # the second shell starts at two diameters
    assert abs(saturated[2] - darts[2]) < 0.1 and abs(saturated[3] - darts[3]) < 0.3, (saturated, darts)


@pytest.fixture(scope="module")
def disks():
    return sf.pack((30.0, 24.0), radius="uniform:0.8:1.2", periodic=(True, False), seed=3, saturate=True)


@pytest.mark.parametrize("box, periodic", [((40.0,), True), ((6.0,) * 4, (True, False, True, True)),
                                           ((2.4,) * 8, True)])
def test_files_hold_every_dimension(tmp_path, box, periodic):
    p = sf.pack(box, radius=0.5, periodic=periodic, seed=2, max_attempts=3000)
    for suffix in (".npz", ".csv"):
        back = sf.load(p.save(tmp_path / f"p{suffix}"))
        assert back.box == p.box and back.dimensions == len(box)
        np.testing.assert_array_equal(back.positions, p.positions)
        np.testing.assert_array_equal(back.radii, p.radii)
    assert sf.load(tmp_path / "p.npz") == p
    if len(box) > 3:
        with pytest.raises(ValueError, match=r"cannot be written as \.xyz; use \.csv, \.npz$"):
            p.save(tmp_path / "p.xyz")


@pytest.mark.parametrize("suffix", [".npz", ".csv", ".xyz", ".data", ".gsd", ".vtk", ".vtu"])
def test_disks_go_to_every_format(tmp_path, disks, suffix):
    path = disks.save(tmp_path / f"disks{suffix}")
    if suffix in sf.FORMATS and suffix not in (".vtk", ".vtu"):
        back = sf.load(path)
        assert back.box == disks.box and back.dimensions == 2
        np.testing.assert_array_equal(back.positions, disks.positions)
        check_invariants(back) if suffix == ".npz" else None


def test_disks_read_by_ase_and_lammps_as_two_dimensional(tmp_path, disks):
    import ase.io

    atoms = ase.io.read(disks.save(tmp_path / "disks.xyz"))
    assert atoms.cell.rank == 2 and list(atoms.pbc) == [True, False, False]
    np.testing.assert_allclose(atoms.positions[:, :2], disks.positions, rtol=0, atol=0)
    assert np.all(atoms.positions[:, 2] == 0)
    from test_pack import _lammps_reader

    machine = _lammps_reader()
    try:
        machine.commands_string(f"dimension 2\nboundary p f p\natom_style sphere\n"
                                f"read_data {disks.save(tmp_path / 'disks.data')}")
        assert machine.get_natoms() == disks.count
    finally:
        machine.close()


def test_analysis_in_two_dimensions(disks):
    r, g = disks.pair_correlation(6.0, bins=60)
    assert np.all(g[r < 1.55] == 0) and g[r > 1.7].max() > 1.5
    x, density = disks.density_profile(bins=40)  # across y, the walled axis
    assert np.mean(density) == pytest.approx(disks.packing_fraction, rel=1e-9)
    image = disks.voxelize(120)
    assert image.shape == (120, 120) and np.mean(image) == pytest.approx(disks.packing_fraction, abs=0.01)
    gaps = disks.nearest_gaps()
    assert np.all(gaps >= 0) and np.array_equal(disks.contacts(0.05) > 0, gaps <= 0.05)
    assert disks.summary()["dimensions"] == 2 and disks.to_ase().cell.rank == 2


@pytest.mark.parametrize("box", [(200.0,), (20.0, 20.0), (4.0,) * 4])
def test_pictures_in_every_dimension(tmp_path, box):
    p = sf.pack(box, radius=0.5, periodic=True, seed=4, max_attempts=5000)
    path = p.plot(tmp_path / "p.png")
    assert path.stat().st_size > 20_000


def test_density_profile_of_hyperspheres_sums_to_the_fraction():
    p = sf.pack((5.0,) * 5, radius="uniform:0.4:0.7", periodic=(True, False, True, True, False), seed=6,
                max_attempts=20_000)
    for axis in (0, 4):
        _, density = p.density_profile(axis=axis, bins=50)
        assert np.mean(density) == pytest.approx(p.packing_fraction, rel=1e-9)


def test_boxes_and_their_dimensions():
    assert sf.pack(50, dimensions=2, radius=1.0, max_spheres=3).box == sf.Box((50.0, 50.0))
    assert sf.pack((10.0, 10.0, 10.0), radius=1.0, max_spheres=3).box == sf.Domain(10, 10, 10)
    assert sf.pack(sf.Box((10.0, 10.0, 10.0), periodic=True), radius=1.0, max_spheres=3).box == \
        sf.Domain(10, 10, 10, True)
    with pytest.raises(ValueError, match="the box has 2 axes but dimensions=3"):
        sf.pack((10, 10), dimensions=3, radius=1.0, max_spheres=3)
    with pytest.raises(TypeError, match="one length per axis"):
        sf.pack((1.0,) * 9, radius=0.1, max_spheres=3)
    with pytest.raises(ValueError, match="dimensions must be an integer from 1 to 8"):
        sf.pack(10, dimensions=9, radius=1.0, max_spheres=3)


def test_command_line_packs_disks(tmp_path):
    run = subprocess.run([sys.executable, "-m", "spherefill", "--box", "30", "30", "--periodic", "x", "--seed", "5",
                          "-o", "disks.npz", "--quiet"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    p = sf.load(tmp_path / "disks.npz")
    assert p.dimensions == 2 and p.box.periodic_axes == (True, False) and p.stopped_by == "saturated"
    run = subprocess.run([sys.executable, "-m", "spherefill", "--box", "100", "--dimensions", "1", "--seed", "5",
                          "-o", "rods.csv", "--quiet"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and sf.load(tmp_path / "rods.csv").dimensions == 1, run.stderr
    run = subprocess.run([sys.executable, "-m", "spherefill", "--box", "30", "30", "--dimensions", "3"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 2 and "--box gives 2 lengths but --dimensions 3" in run.stderr


def test_ensembles_of_disks():
    runs = sf.ensemble(3, box=(20.0, 20.0), radius=1.0, periodic=True, executor="threads", pair_correlation=4.0)
    assert [row["dimensions"] for row in runs] == [2, 2, 2] and runs.g.shape == (100,)
