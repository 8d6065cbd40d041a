# SPDX-License-Identifier: MIT
"""Discovery, identity and the parameter record."""

import numpy as np
import pytest

import zansdk


def test_identity_and_record_are_the_cameras(sim, cam):
    assert (cam.model, cam.firmware_version, cam.build_number) == (0x59, 0x01020003, 1234)
    assert cam.serial == f"ZC-{sim.seed:06d}"
    p = cam.params
    assert isinstance(p, zansdk.Params)
    assert (p.width, p.height, p.hfront_porch, p.hback_porch, p.vfront_porch, p.vback_porch) == (
        1392, 1040, 16, 40, 4, 12)
    assert (p.bits_per_pixel, p.num_serial_ports, p.color_matrix) == (16, 2, 0)
    assert p.extra_caps == (zansdk.ZAN_CAP_COOLER | zansdk.ZAN_CAP_SHUTTER
                            | zansdk.ZAN_CAP_GATED_EXPOSURE | zansdk.ZAN_CAP_EEPROM)
    assert p.pixel_width_um == p.pixel_height_um == 1651 / 256
    with pytest.raises(AttributeError):
        p.width = 10  # frozen


def test_cameras_and_open_by_index_or_serial(attach):
    sims = [attach(), attach(), attach()]
    found = zansdk.cameras()
    try:
        assert sorted(c.serial for c in found) == sorted(f"ZC-{s.seed:06d}" for s in sims)
    finally:
        for c in found:
            c.close()
    wanted = f"ZC-{sims[1].seed:06d}"
    with zansdk.open(wanted) as camera:
        assert camera.serial == wanted
        assert not camera.closed
    assert camera.closed
    with zansdk.open(2) as camera:
        assert camera.serial in {f"ZC-{s.seed:06d}" for s in sims}
    for missing, text in ((3, "camera 3 not found: 3 camera"),
                          ("ZC-999999", "'ZC-999999' among the 3")):
        with pytest.raises(zansdk.Error, match=text) as raised:
            zansdk.open(missing)
        assert raised.value.code == zansdk.ZAN_ERROR_NOT_FOUND


def test_no_camera_and_no_permission(attach):
    attach(unopenable=True)  # also unplugs the cameras of earlier tests
    import conftest
    conftest.shim.zt_no_dac_override(1)
    try:
        with pytest.raises(zansdk.Error) as raised:
            zansdk.cameras()
    finally:
        conftest.shim.zt_no_dac_override(0)
    assert raised.value.code == zansdk.ZAN_ERROR_ACCESS
    assert "70-zansdk.rules" in str(raised.value) and "plugdev" in str(raised.value)
    conftest._unplug_all()
    assert zansdk.cameras() == []
    # As zancam says it: the identifiers looked for, and the simulated camera
    # to try without one.
    with pytest.raises(zansdk.Error, match="no camera found") as raised:
        zansdk.open()
    assert raised.value.code == zansdk.ZAN_ERROR_NOT_FOUND
    assert f"no USB device {zansdk.usb_id} is attached" in str(raised.value)
    assert "zansim" in str(raised.value)


def test_each_camera_opens_on_its_own_while_another_is_held(attach):
    sims = {f"ZC-{s.seed:06d}": s for s in (attach(), attach())}
    with zansdk.open(0) as first:
        with zansdk.open(1) as second:
            assert {first.serial, second.serial} == set(sims)
            for camera in (second, first):
                image = camera.expose(0.1, window=(0, 0, 64, 48))
                np.testing.assert_array_equal(image, sims[camera.serial].render_last())
        assert [c.serial for c in zansdk.cameras()] == [s for s in sims if s != first.serial]
        # The one this program holds is in use, and stays usable.
        with pytest.raises(zansdk.Error, match="in use by another program") as raised:
            zansdk.open(0)
        assert raised.value.code == zansdk.ZAN_ERROR_IO
        image = first.expose(0.1, window=(0, 0, 64, 48))
        np.testing.assert_array_equal(image, sims[first.serial].render_last())


def test_set_params_reaches_the_camera_and_its_readouts(sim, cam):
    after = cam.set_params(width=640, height=480, hfront_porch=20, pix_width=7.5)
    assert (after.width, after.height, after.hfront_porch, after.pix_width) == (640, 480, 20, 7.5)
    assert cam.params == after
    image = cam.expose(0)
    assert image.shape == (480, 640)
    assert (sim.last_exposure().out_width, sim.last_exposure().out_height) == (640, 480)


@pytest.mark.parametrize("fields, refusal, text", [
    ({"hfront_porch": 256}, ValueError, "hfront_porch must be from 0 to 255"),
    ({"vclk_delay": -1}, ValueError, "vclk_delay must be from 0 to 255"),
    ({"width": 0}, ValueError, "width must be from 1"),
    ({"pix_height": 256.0}, ValueError, "pix_height must be from 0 to below 256"),
    ({"extra_caps": 0}, ValueError, "belongs to the camera"),
    ({"width": 640.0}, TypeError, "width must be a whole number"),
    ({"colour": 1}, TypeError, "no such parameter"),
])
def test_set_params_refuses_what_the_record_cannot_carry(sim, cam, fields, refusal, text):
    before = sim.in_transfers()
    with pytest.raises(refusal, match=text):
        cam.set_params(cam.last_params, **fields)
    assert sim.in_transfers() == before
    assert cam.params.width == 1392


def test_closed_camera_refuses_calls(cam):
    cam.close()
    cam.close()
    with pytest.raises(ValueError, match="closed"):
        cam.expose(0)
    with pytest.raises(ValueError, match="closed"):
        cam.temperature


@pytest.mark.parametrize("address, data", [
    (zansdk.ZAN_EEPROM_MAGIC_OFFSET, b"ZCAX"),               # no identity block
    (zansdk.ZAN_EEPROM_SERIAL_OFFSET + 3, b"\x07"),          # not printable
])
def test_serial_is_empty_without_a_readable_identity_block(sim, address, data):
    with zansdk.open() as camera:
        camera.write_eeprom(address, data, admin_code=0xC0DE)
    with zansdk.open() as camera:
        assert camera.serial == ""
    with pytest.raises(zansdk.Error, match="serial number"):
        zansdk.open(f"ZC-{sim.seed:06d}")


def test_serial_fills_all_sixteen_bytes_without_a_nul(sim):
    with zansdk.open() as camera:
        camera.write_eeprom(zansdk.ZAN_EEPROM_SERIAL_OFFSET, b"ABCDEFGHIJKLMNOP", admin_code=0xC0DE)
    with zansdk.open() as camera:
        assert camera.serial == "ABCDEFGHIJKLMNOP"
