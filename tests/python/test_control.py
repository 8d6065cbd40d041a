# SPDX-License-Identifier: MIT
"""Cooler, shutter, TOVRAN, EEPROM and serial ports."""

import pytest

import zansdk
from conftest import wait_until


def test_cooler_reaches_its_set_point_and_switches_off(sim, cam):
    assert cam.temperature == pytest.approx(20.0, abs=0.1) and not cam.cooler_on
    cam.set_cooler(-10)
    assert sim.state().cooler_on and sim.state().set_point_c == -10
    assert cam.cooler_on
    # 1 C per camera second: 30 s of camera time.
    assert wait_until(lambda: abs(cam.temperature + 10) <= 0.1)
    assert cam.cooler_on  # reading the temperature leaves the cooler as it is
    image = cam.expose(1)
    header = zansdk.fits.header(cam, image)
    assert header["SET-TEMP"] == -10.0 and header["CCD-TEMP"] == pytest.approx(-10, abs=0.2)
    cam.cooler_off()
    assert not sim.state().cooler_on and not cam.cooler_on
    assert "SET-TEMP" not in zansdk.fits.header(cam, cam.expose(1))


@pytest.mark.parametrize("celsius, refusal", [
    (-274, ValueError), (101, ValueError), (float("nan"), ValueError), ("cold", TypeError)])
def test_cooler_set_points_out_of_range_are_refused(sim, cam, celsius, refusal):
    before = sim.in_transfers()
    with pytest.raises(refusal, match="set point"):
        cam.set_cooler(celsius)
    assert sim.in_transfers() == before and not sim.state().cooler_on


def test_shutter_moves_and_reports(sim, cam):
    assert cam.shutter == "unknown"  # no command reads it without moving it
    cam.set_shutter(False)
    assert not sim.state().shutter_open and cam.shutter == "closed"
    cam.set_shutter(True)
    assert sim.state().shutter_open and cam.shutter == "open"


def test_tovran_reaches_the_camera(sim, cam):
    cam.set_tovran(7)
    assert sim.state().tovran == 7
    with pytest.raises(ValueError, match="TOVRAN"):
        cam.set_tovran(256)


def test_eeprom_reads_writes_and_protects_the_identity_block(sim, cam):
    assert cam.read_eeprom(0, zansdk.ZAN_EEPROM_SIZE) == sim.eeprom()
    data = bytes(range(256)) + b"tail"  # more than one message carries
    cam.write_eeprom(100, data)
    assert sim.eeprom()[100:100 + len(data)] == data
    assert cam.read_eeprom(100, len(data)) == data
    identity = sim.eeprom()[:zansdk.ZAN_EEPROM_IDENTITY_SIZE]
    with pytest.raises(zansdk.Error, match="admin code"):
        cam.write_eeprom(zansdk.ZAN_EEPROM_SERIAL_OFFSET, b"X")
    assert sim.eeprom()[:zansdk.ZAN_EEPROM_IDENTITY_SIZE] == identity
    cam.write_eeprom(zansdk.ZAN_EEPROM_SERIAL_OFFSET, b"Y", admin_code=0xC0DE)
    assert sim.eeprom()[zansdk.ZAN_EEPROM_SERIAL_OFFSET] == ord("Y")


@pytest.mark.parametrize("address, count", [(511, 2), (512, 1), (-1, 1), (0, 513)])
def test_eeprom_ranges_past_the_end_are_refused(sim, cam, address, count):
    before = sim.in_transfers()
    with pytest.raises(ValueError, match="EEPROM"):
        cam.read_eeprom(address, count)
    with pytest.raises(ValueError, match="EEPROM"):
        cam.write_eeprom(address, b"\0" * max(count, 0))
    assert sim.in_transfers() == before


def test_serial_ports_loop_back(cam):
    port = cam.serial_port(1)
    assert port.read() == b""
    message = b"hello camera " * 10  # 130 bytes: three messages
    port.write(message)
    assert port.property(zansdk.ZAN_SERIAL_BYTES_WAITING) == len(message)
    assert port.read(5) == b"hello"
    assert port.read() == message[5:]
    assert port.property(zansdk.ZAN_SERIAL_BAUD_HUNDREDS) == 1152
    assert cam.serial_port(0).property(zansdk.ZAN_SERIAL_BAUD_HUNDREDS) == 96
    port.write(b"old")
    port.write(b"new", flush=True)
    assert port.read() == b"new"
    with pytest.raises(ValueError, match="serial port"):
        cam.serial_port(2)
