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
        # The session layer's cards: PIXSIZE1/2 unbinned, XPIXSZ/YPIXSZ
        # binned, the origin in binned pixels.
        expected = {"EXPTIME": 30.0, "EXPOSURE": 30.0, "XBINNING": 2, "YBINNING": 2,
                    "XPIXSZ": 12.9, "YPIXSZ": 12.9, "PIXSIZE1": 6.45, "PIXSIZE2": 6.45,
                    "XORGSUBF": 50, "YORGSUBF": 25,
                    "IMAGETYP": "Light Frame", "FRAME": "Light", "ROWORDER": "TOP-DOWN",
                    "INSTRUME": "Zan CCD model 89", "SERIALNO": f"ZC-{sim.seed:06d}",
                    "GATED": True, "OBJECT": "M42", "OBSERVER": "night shift " * 10 + "end", "TELESCOP": "sim",
                    "FILTER": "L", "SWCREATE": f"zansdk {zansdk.__version__} (Python)"}
        for key, value in expected.items():
            assert header[key] == value, key
        for keyword, value, comment in cam.last_exposure.cards():
            assert (header[keyword], header.comments[keyword]) == (value, comment), keyword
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
                                object="NGC 7000", cards={"AIRMASS2": (1.5, "at the end")})
    assert (header["IMAGETYP"], header["FRAME"]) == ("Flat Frame", "Flat")
    assert "CCD-TEMP" not in header and header["SET-TEMP"] == -5.0
    assert header["OBJECT"] == "NGC 7000" and header["AIRMASS2"] == 1.5
    assert header.comments["AIRMASS2"] == "at the end"
    dark = zansdk.fits.header(cam.expose(1, dark=True))
    assert (dark["IMAGETYP"], dark["FRAME"]) == ("Dark Frame", "Dark")
    bias = zansdk.fits.header(cam.expose(0, frame="bias"))
    assert (bias["IMAGETYP"], bias["FRAME"]) == ("Bias Frame", "Bias")


@pytest.mark.parametrize("fields, refusal, text", [
    (dict(objekt="M42"), TypeError, "unexpected keyword argument 'objekt'"),
    (dict(frame="sky"), ValueError, "frame must be"),
    (dict(object="M\u00e9"), ValueError, "printable ASCII"),
    (dict(object=["M42"]), TypeError, "OBJECT must be"),
    (dict(cards={"not a key": 1}), ValueError, "not a FITS keyword"),
    (dict(cards={"TOOLONGKEY": 1}), ValueError, "not a FITS keyword"),
    (dict(cards=["OBJECT"]), TypeError, "cards must be a mapping"),
])
def test_header_and_write_refuse_what_would_be_a_wrong_card(tmp_path, cam, fields, refusal,
                                                            text):
    image = cam.expose(0, window=(0, 0, 32, 32))
    with pytest.raises(refusal, match=text):
        zansdk.fits.header(image, **fields)
    with pytest.raises(refusal, match=text):
        zansdk.fits.write(tmp_path / "a.fits", image, cam, **fields)
    assert os.listdir(tmp_path) == []


def test_a_processed_array_is_written_with_the_header_of_its_frame(tmp_path, cam):
    light = cam.expose(10, window=(100, 60, 200, 100), binning=2)
    facts = cam.last_exposure
    dark = cam.expose(10, window=(100, 60, 200, 100), binning=2, dark=True)
    reduced = light.astype(np.float32) - dark
    zansdk.fits.write(tmp_path / "reduced.fits", reduced, light, object="M42")
    difference = light.astype(np.int32) - dark
    zansdk.fits.write(tmp_path / "difference.fits", difference, facts)
    for name, data, bitpix in (("reduced.fits", reduced, -32), ("difference.fits", difference, 32)):
        fitsverify(tmp_path / name)
        with astropy_fits.open(tmp_path / name) as hdul:
            header = hdul[0].header
            assert header["BITPIX"] == bitpix
            np.testing.assert_array_equal(hdul[0].data, data)
            for keyword, value, comment in facts.cards():
                assert header[keyword] == value, keyword
            assert header["IMAGETYP"] == "Light Frame" and header["XORGSUBF"] == 50
    with pytest.raises(ValueError, match="not one that this package read"):
        zansdk.fits.write(tmp_path / "x.fits", reduced, reduced.copy())
    with pytest.raises(ValueError, match="shape"):
        zansdk.fits.write(tmp_path / "x.fits", reduced[:10], light)
    with pytest.raises(TypeError, match="integers or floats"):
        zansdk.fits.write(tmp_path / "x.fits", reduced > 0, light)
    with pytest.raises(TypeError, match="source"):
        zansdk.fits.write(tmp_path / "x.fits", reduced, "light")
    assert sorted(os.listdir(tmp_path)) == ["difference.fits", "reduced.fits"]


def test_only_the_cameras_own_images_and_no_overwriting(tmp_path, cam):
    image = cam.expose(0, window=(0, 0, 32, 32))
    with pytest.raises(ValueError, match="not one that this package read"):
        zansdk.fits.header(cam, image.copy())
    path = tmp_path / "a.fits"
    zansdk.fits.write(path, image, cam)
    first = path.read_bytes()
    other = cam.expose(0, window=(0, 0, 32, 32), frame="bias")
    with pytest.raises(FileExistsError, match="overwrite=True"):
        zansdk.fits.write(path, other, cam)
    assert path.read_bytes() == first and os.listdir(tmp_path) == ["a.fits"]
    zansdk.fits.write(path, other, cam, overwrite=True)
    with astropy_fits.open(path) as hdul:
        assert hdul[0].header["IMAGETYP"] == "Bias Frame"
    # Files that cannot be written are OSError, and leave nothing behind.
    with pytest.raises(FileNotFoundError):
        zansdk.fits.write(tmp_path / "missing" / "b.fits", image)
    with pytest.raises(IsADirectoryError):
        zansdk.fits.write(tmp_path, image, overwrite=True)
    with pytest.raises(TypeError):
        zansdk.fits.write(3.5, image)
    assert os.listdir(tmp_path) == ["a.fits"]
