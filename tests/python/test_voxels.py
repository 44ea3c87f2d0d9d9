"""Voxel images against the exact packing fraction and brute force, and read back by VTK's own readers; the
box written into the sphere files; the run summary."""

import json

import numpy as np
import pytest

import spherefill as sf
from spherefill import voxels

from conftest import _minimum_image


@pytest.fixture(scope="module", params=[True, False], ids=["periodic", "closed"])
def packing(request):
    return sf.pack((10, 9, 8), radius="uniform:0.5:1.2", periodic=request.param, seed=3,
                   max_consecutive_rejections=200_000)


def _voxel_centres(shape, lengths):
    axes = [(np.arange(n) + 0.5) * L / n for n, L in zip(shape, lengths)]
    return np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)


def test_mean_matches_the_exact_fraction(packing):
    image = packing.voxelize((100, 90, 80))
    assert image.shape == (100, 90, 80) and image.dtype == np.float32
    assert np.all((image >= 0) & (image <= 1))
    assert abs(image.mean(dtype=np.float64) - packing.packing_fraction) < 5e-4
    coarse = packing.voxelize(20, subsamples=1)
    assert set(np.unique(coarse)) <= {0.0, 1.0}


def test_labels_name_the_sphere_holding_each_voxel_centre(packing):
    labels = packing.voxelize(voxel_size=0.25, labels=True)
    assert labels.shape == (40, 36, 32) and labels.dtype == np.int32
    lengths = np.array([10.0, 9.0, 8.0])
    centres = _voxel_centres(labels.shape, lengths)
    d = centres[:, None, :] - packing.positions[None, :, :]
    if packing.box.periodic:
        d = _minimum_image(d, lengths)
    inside = ((d ** 2).sum(-1) < packing.radii ** 2)
    holder = np.where(inside.any(axis=1), inside.argmax(axis=1), -1)
    assert np.array_equal(labels.ravel(), holder)


@pytest.mark.parametrize("box", [(40.0,), (9.0, 8.0), (6.0, 5.0, 4.0)])
def test_pore_images_are_true_outside_every_sphere(box):
    p = sf.pack(box, radius="uniform:0.4:0.9", periodic=True, seed=4)
    pore = p.voxelize(24, kind="pore")
    labels = p.voxelize(24, kind="labels")
    assert pore.dtype == np.bool_ and labels.dtype == np.int32 and pore.shape == labels.shape == (24,) * len(box)
    assert np.array_equal(pore, labels < 0) and np.array_equal(labels, p.voxelize(24, labels=True))
    # The pore share of the voxel centres is the porosity, to within the sampling error (as many centres in
    # one and two dimensions as in three: 24 along a line would leave an error of one centre in 24).
    fine = pore if len(box) == 3 else p.voxelize({1: 13824, 2: 118}[len(box)], kind="pore")
    assert abs(fine.mean() - (1 - p.packing_fraction)) < 0.04
    with pytest.raises(ValueError, match="kind"):
        p.voxelize(24, kind="solid")
    with pytest.raises(ValueError, match="labels=True asks for kind='labels'"):
        p.voxelize(24, kind="pore", labels=True)


def test_a_sphere_across_a_periodic_face_fills_both_sides():
    record = sf.Packing(positions=np.array([[0.1, 5.0, 5.0]]), radii=np.array([1.0]),
                        box=sf.Domain(10, 10, 10, True), seed=None, statistics={}, stopped_by="unknown")
    image = record.voxelize(10, subsamples=6)
    assert image[0].sum() > 0 and image[9].sum() > 0
    assert image.sum(dtype=np.float64) * 1.0 == pytest.approx(4.1887902047863905, rel=0.03)


@pytest.mark.parametrize("kwargs, text", [
    ({}, "either"),
    ({"n": 0}, "positive integer"),
    ({"n": (4, 4)}, "three"),
    ({"n": 4, "voxel_size": 1.0}, "either"),
    ({"voxel_size": -1.0}, "voxel_size"),
    ({"n": 4, "subsamples": 0}, "subsamples"),
])
def test_bad_shapes_are_explained(packing, kwargs, text):
    with pytest.raises(ValueError, match=text):
        packing.voxelize(**kwargs)


def _vtk_array(array, shape):
    from vtkmodules.util.numpy_support import vtk_to_numpy

    return vtk_to_numpy(array).reshape(shape[::-1]).transpose(2, 1, 0)


@pytest.mark.parametrize("kind", ["fraction", "labels", "pore"])
def test_files_read_back_with_vtk_and_numpy(packing, tmp_path, kind):
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkIOImage import vtkMetaImageReader
    from vtkmodules.vtkIOXML import vtkXMLImageDataReader

    image = packing.voxelize((20, 18, 16), kind=kind)
    reader = vtkXMLImageDataReader()
    reader.SetFileName(str(voxels.save(image, tmp_path / "v.vti", packing.box)))
    reader.Update()
    grid = reader.GetOutput()
    assert grid.GetDimensions() == (21, 19, 17)
    assert grid.GetSpacing() == pytest.approx((0.5, 0.5, 0.5))
    name = {"fraction": "solid_fraction", "labels": "label", "pore": "pore"}[kind]
    # VTK reads a pore image as bytes, 1 for pore space.
    assert np.array_equal(_vtk_array(grid.GetCellData().GetArray(name), image.shape), image)
    assert vtk_to_numpy(grid.GetFieldData().GetArray("box_lengths")).tolist() == [10.0, 9.0, 8.0]
    assert vtk_to_numpy(grid.GetFieldData().GetArray("periodic")).tolist() == [int(packing.box.periodic)] * 3

    voxels.save(image, tmp_path / "v.raw", packing.box)
    meta = vtkMetaImageReader()
    meta.SetFileName(str(tmp_path / "v.mhd"))
    meta.Update()
    assert np.array_equal(_vtk_array(meta.GetOutput().GetPointData().GetScalars(), image.shape), image)
    assert np.array_equal(np.load(voxels.save(image, tmp_path / "v.npy", packing.box)), image)


@pytest.mark.parametrize("suffix", [".vtk", ".vtu"])
def test_sphere_files_carry_the_box(packing, tmp_path, suffix):
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkIOLegacy import vtkUnstructuredGridReader
    from vtkmodules.vtkIOXML import vtkXMLUnstructuredGridReader

    reader = vtkUnstructuredGridReader() if suffix == ".vtk" else vtkXMLUnstructuredGridReader()
    reader.SetFileName(str(packing.save(tmp_path / f"p{suffix}")))
    reader.Update()
    fields = reader.GetOutput().GetFieldData()
    assert vtk_to_numpy(fields.GetArray("box_lengths")).ravel().tolist() == [10.0, 9.0, 8.0]
    assert vtk_to_numpy(fields.GetArray("periodic")).ravel().tolist() == [int(packing.box.periodic)] * 3
    assert reader.GetOutput().GetNumberOfPoints() == packing.count


def test_summary_and_json(packing, tmp_path):
    from spherefill.analysis.summary import write_json

    summary = packing.summary()
    stats = packing.statistics
    assert summary["seed"] == 3 and summary["spheres"] == packing.count
    assert summary["attempts"] == stats["attempted_insertions"] == summary["accepted"] + summary["rejected"]
    assert summary["packing_fraction"] == packing.packing_fraction
    assert summary["stopped_by"] == packing.stopped_by and summary["method"] == "darts"
    assert summary["periodic"] == [packing.box.periodic] * 3 and summary["box_lengths"] == [10.0, 9.0, 8.0]
    assert summary["run_seconds"] > 0 and summary["versions"]["spherefill"] == sf.__version__
    assert summary["radius_law"] == "UniformRadiusSampler(low=0.5, high=1.2)"
    # RSA time: attempts × the mean volume of radii uniform in [0.5, 1.2] (4π/3 × E[r³]) / box volume.
    mean_volume = 4.1887902047863905 * (1.2 ** 4 - 0.5 ** 4) / (4 * 0.7)
    assert summary["rsa_time"] == pytest.approx(summary["attempts"] * mean_volume / 720.0, rel=0.01)
    assert json.loads(write_json(packing, tmp_path / "s.json").read_text()) == json.loads(json.dumps(summary))


def test_cli_writes_voxels_and_json(tmp_path):
    from spherefill.cli import main

    vti, npy, summary = tmp_path / "v.vti", tmp_path / "v.npy", tmp_path / "s.json"
    assert main(["--box", "6", "--periodic", "--seed", "4", "--quiet", "--voxels", "12", "-o", str(vti),
                 "-o", str(npy), "-o", str(tmp_path / "p.xyz"), "--json", str(summary)]) == 0
    image = np.load(npy)
    record = json.loads(summary.read_text())
    assert image.shape == (12, 12, 12) and vti.stat().st_size > 12 ** 3 * 4
    assert record["seed"] == 4 and abs(image.mean() - record["packing_fraction"]) < 5e-3
    assert (tmp_path / "p.xyz").exists()


@pytest.mark.parametrize("args, text", [
    (["-o", "v.vti"], "--voxels"),
    (["--voxels", "8"], "voxel image"),
    (["--voxels", "0", "-o", "v.npy"], "positive"),
])
def test_cli_voxel_arguments(tmp_path, capsys, args, text):
    from spherefill.cli import main

    args = [str(tmp_path / a) if a.startswith("v.") else a for a in args]
    with pytest.raises(SystemExit) as stop:
        main(["--box", "6", "--periodic", "--seed", "4", *args])
    assert stop.value.code == 2 and text in capsys.readouterr().err
    assert not list(tmp_path.iterdir())
