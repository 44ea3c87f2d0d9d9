"""Makes the README's pictures of containers, docs/cylinder.png and docs/pore-image.png, with the package's own
picture (``Packing.plot``).

    .venv/bin/python docs/pictures.py            # both, a minute or two
    .venv/bin/python docs/pictures.py cylinder   # one of them
"""

import argparse
import pathlib

import numpy as np
import scipy.ndimage

import spherefill as sf

DOCS = pathlib.Path(__file__).resolve().parent


def cylinder():
    """A saturated cylinder of radius 8 and height 16 filled with radius-0.5 spheres."""
    return sf.pack(sf.Cylinder(8.0, 16.0), radius=0.5, seed=1)


def pore_image():
    """A periodic pore image: blobs of smoothed noise, the open half True, packed to saturation."""
    noise = np.random.default_rng(7).random((64, 64, 64))
    smooth = scipy.ndimage.gaussian_filter(noise, sigma=4.0, mode="wrap")
    open_space = smooth > np.median(smooth)
    return sf.pack(sf.Mask(open_space, voxel_size=0.25, periodic=True), radius=0.5, seed=1)


PICTURES = {"cylinder": (cylinder, "cylinder.png"), "pore-image": (pore_image, "pore-image.png")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", metavar="NAME", help=f"{', '.join(PICTURES)} (default: all)")
    names = parser.parse_args().names or list(PICTURES)
    unknown = [name for name in names if name not in PICTURES]
    if unknown:
        parser.error(f"no picture {unknown[0]!r}; choose from {', '.join(PICTURES)}")
    for name in names:
        make, file = PICTURES[name]
        packing = make()
        print(f"{file}: {packing!r}")
        packing.plot(DOCS / file)


if __name__ == "__main__":
    main()
