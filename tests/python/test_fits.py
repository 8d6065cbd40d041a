# SPDX-License-Identifier: MIT
"""FITS headers and files: zancam's keywords, fitsverify, astropy."""

import datetime
import os
import re
import subprocess

import numpy as np
import pytest

import zansdk

astropy_fits = pytest.importorskip("astropy.io.fits")
FITSVERIFY = os.environ.get("FITSVERIFY", "fitsverify")


def fitsverify(path):
    result = subprocess.run([FITSVERIFY, str(path)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and "found 0 warning(s) and 0 error(s)" in result.stdout, \
        result.stdout[-600:]


def test_a_file_passes_fitsverify_and_reads_back(tmp_path, sim, cam):
    before = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    image = cam.expose(30, window=(100, 50, 400, 300), binning=2, gated=True)
    after = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    path = tmp_path / "m42.fits"
    zansdk.fits.write(path, image, cam, object="M42", observer="night shift " * 10 + "end", telescop="sim",
                      filter=("L", "filter name"))
    assert os.listdir(tmp_path) == ["m42.fits"]
    fitsverify(path)
    with astropy_fits.open(path) as hdul:
        header, data = hdul[0].header, hdul[0].data
        np.testing.assert_array_equal(data, image)
        assert data.dtype == np.uint16 and header["BITPIX"] == 16 and header["BZERO"] == 32768
        expected = {"EXPTIME": 30.0, "EXPOSURE": 30.0, "XBINNING": 2, "YBINNING": 2,
                    "XPIXSZ": 12.9, "YPIXSZ": 12.9, "PIXSIZE1": 12.9, "PIXSIZE2": 12.9,
                    "XORGSUBF": 50, "YORGSUBF": 25,
                    "IMAGETYP": "Light Frame", "FRAME": "Light", "ROWORDER": "TOP-DOWN",
                    "INSTRUME": "Zan CCD model 89", "SERIALNO": f"ZC-{sim.seed:06d}",
                    "GATED": True, "OBJECT": "M42", "OBSERVER": "night shift " * 10 + "end", "TELESCOP": "sim",
                    "FILTER": "L"}
        for key, value in expected.items():
            assert header[key] == value, key
        assert header.comments["FILTER"] == "filter name"
        assert header["LONGSTRN"] == "OGIP 1.0"  # OBSERVER continues on CONTINUE cards
        assert header["CCD-TEMP"] == pytest.approx(20.0, abs=0.5) and "SET-TEMP" not in header
        date = header["DATE-OBS"]
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}", date)
        start = datetime.datetime.strptime(date, "%Y-%m-%dT%H:%M:%S.%f")
        assert before - datetime.timedelta(seconds=1) <= start <= after
        assert "CHECKSUM" in header and "DATASUM" in header and "DATE" in header


def test_fields_replace_and_remove_keywords(cam):
    image = cam.expose(0, dark=True)
    header = zansdk.fits.header(cam, image, frame="flat", ccd_temp=None, set_temp=-5.0,
                                object="NGC 7000")
    assert (header["IMAGETYP"], header["FRAME"]) == ("Flat Frame", "Flat")
    assert "CCD-TEMP" not in header and header["SET-TEMP"] == -5.0
    assert header["OBJECT"] == "NGC 7000"
    dark = zansdk.fits.header(cam, cam.expose(1, dark=True))
    assert (dark["IMAGETYP"], dark["FRAME"]) == ("Dark Frame", "Dark")
    with pytest.raises(zansdk.Error, match="frame must be one of"):
        zansdk.fits.header(cam, image, frame="sky")
    with pytest.raises(zansdk.Error, match="printable ASCII"):
        zansdk.fits.header(cam, image, object="M\u00e9")


def test_only_the_cameras_own_images_and_no_overwriting(tmp_path, cam):
    image = cam.expose(0, window=(0, 0, 32, 32))
    with pytest.raises(zansdk.Error, match="not one that this package read"):
        zansdk.fits.header(cam, image.copy())
    path = tmp_path / "a.fits"
    zansdk.fits.write(path, image, cam)
    first = path.read_bytes()
    other = cam.expose(0, window=(0, 0, 32, 32), dark=True)
    with pytest.raises(zansdk.Error, match="exists"):
        zansdk.fits.write(path, other, cam)
    assert path.read_bytes() == first and os.listdir(tmp_path) == ["a.fits"]
    zansdk.fits.write(path, other, cam, overwrite=True)
    with astropy_fits.open(path) as hdul:
        assert hdul[0].header["IMAGETYP"] == "Bias Frame"
    with pytest.raises(zansdk.Error, match="cannot write"):
        zansdk.fits.write(tmp_path / "missing" / "b.fits", image, cam)
    assert os.listdir(tmp_path) == ["a.fits"]
