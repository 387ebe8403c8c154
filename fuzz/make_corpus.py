#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ (generated here,
so that every seed is ours and can be made again)."""
import os
import struct
import sys
import zlib

top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    folder = os.path.join(top, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- settings file --------------------------------------------------------------------
put("settings_reader", "all_keys.ini",
    "[VKK]\r\nRAWDATA=0\r\nFACTOR=100\r\nLEDSTOP=6000\r\nCISVSAT=15\r\nRGAIN_INIT=2\r\n"
    "GGAIN_INIT=2\r\nBGAIN_INIT=2\r\nL1_R_D_MIN=15\r\nL1_R_D_MAX=25\r\nL1_G_D_MIN=15\r\n"
    "L1_G_D_MAX=25\r\nL1_B_D_MIN=15\r\nL1_B_D_MAX=25\r\nL1_R_W_MIN=225\r\nL1_R_W_MAX=235\r\n"
    "L1_G_W_MIN=225\r\nL1_G_W_MAX=235\r\nL1_B_W_MIN=225\r\nL1_B_W_MAX=235\r\nLEFTADD=0\r\n"
    "TOPADD=120\r\nKSTARTY=0\r\nTALEFTADD=1700\r\nTATOPADD=900\r\nTAKSTARTY=2600\r\n")
put("settings_reader", "odd_forms.ini",
    "\xef\xbb\xbf; comment\n[other]\nTOPADD=1\n[ vkk ]\n  topadd = \"77\" \nLEFTADD=-5\r"
    "LEDSTOP=99999999999999999999999\nFACTOR='12'\nCISVSAT\nKSTARTY=+3x\n[VKK]\nRAWDATA=1\n")
put("settings_reader", "no_section.ini", "TOPADD=5\n[VKK\nLEFTADD=4")
put("settings_reader", "long_line.ini", "[VKK]\nTOPADD=" + "9" * 5000 + "\nLEFTADD=1\n")
put("settings_reader", "empty.ini", "")


# ---- page files -----------------------------------------------------------------------
def png(width, height, bit_depth, colour_type, rows, extra=b"", interlace=0):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    header = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, interlace)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


w, h = 4, 3
put("page_file", "grey8.png", png(w, h, 8, 0, [bytes((x * 60 + y * 20) % 256 for x in range(w)) for y in range(h)]))
put("page_file", "grey1.png", png(8, 2, 1, 0, [b"\xa5", b"\x5a"]))
put("page_file", "grey16.png", png(2, 2, 16, 0, [b"\x12\x34\xff\xff", b"\x00\x00\x80\x00"]))
put("page_file", "rgb8.png", png(w, h, 8, 2, [bytes((x * 3 + c + y * 50) % 256 for x in range(w) for c in range(3)) for y in range(h)]))
put("page_file", "rgb16.png", png(2, 1, 16, 2, [bytes(range(12))]))
put("page_file", "rgba8.png", png(2, 2, 8, 6, [b"\xff\x00\x00\x80\x00\xff\x00\x00", b"\x00\x00\xff\xff\x10\x20\x30\x40"]))
put("page_file", "grey_alpha.png", png(2, 1, 8, 4, [b"\x40\x80\xc0\x00"]))
put("page_file", "palette.png", png(3, 1, 8, 3, [b"\x00\x01\x02"],
                                    extra=chunk(b"PLTE", b"\xff\x00\x00\x00\xff\x00\x00\x00\xff") +
                                    chunk(b"tRNS", b"\xff\x80")))
put("page_file", "interlaced.png", png(2, 2, 8, 0, [b"\x10\x20", b"\x30\x40"], interlace=1))
put("page_file", "gamma.png", png(1, 1, 8, 0, [b"\x80"], extra=chunk(b"gAMA", struct.pack(">I", 45455))))
put("page_file", "p2.pgm", "P2\n# a comment\n3 2\n255\n0 128 255\n10 20 30\n")
put("page_file", "p3.ppm", "P3\n2 1\n65535\n0 0 0 65535 32768 1\n")
put("page_file", "p5.pgm", b"P5 3 2 255\n" + bytes([0, 64, 128, 192, 255, 1]))
put("page_file", "p5_16.pgm", b"P5\n2 1\n1000\n" + struct.pack(">HH", 500, 1000))
put("page_file", "p6.ppm", b"P6\n2 2\n255\n" + bytes(range(0, 240, 20)))
# Once crashed the reader: PNM files shorter than a PNG signature.
put("page_file", "short_p5.pnm", b"P5\x01\x00\x00\x00")
put("page_file", "short_p2.pnm", b"P2 1 1")
put("page_file", "p6_16.ppm", b"P6\n1 1\n65535\n" + struct.pack(">HHH", 1, 40000, 65535))


# ---- virtual scanner configuration ------------------------------------------------------
for i, text in enumerate([
        "",
        "scanners=2;unopenable=1;firmware=running;flag=U;info=0,1,3,0x02;service=16",
        "page=grey:128;ta_page=ramp;seed=0x1234;ideal=1;speed=realtime;bus_mbps=12.5;line_us=900",
        "busy=2;ready_busy=0;refuse=32,67;fail_ioctl=0x228044,2261060;stall_after=5",
        "short_read_at=1;unplug_after=100;fault_count=3;replug=1;trace_bulk=0",
        "page=white; ta_page=chart ;flag=255",
        "@scanners=1\n# comment\nfirmware=absent\nbusy=1\n",
        "stall_after=none;short_read_at=none;unplug_after=none;refuse=none",
]):
    put("vscan_config", "config_%d.txt" % i, text)


# ---- host records -----------------------------------------------------------------------
def scan_parameters(left, top, right, bottom, dpi, mode, threshold=128, flag=0, source=0, gamma=0):
    return struct.pack("<HHHHHHHHBB", 0, left, top, right, bottom, dpi, mode, threshold, flag, source) + \
        b"\x00" * 8 + bytes([gamma])


def call(selector, body=b""):
    return bytes([selector]) + body


OPEN, CLOSE, SETP, GETP, START, READ, STOP, TEST = 0, 1, 9, 10, 11, 12, 13, 14
geometry = b"\x00" * 14
start = b"\x00" * 10 + b"\x00"
for i, (mode, dpi, source, window) in enumerate([
        (2, 50, 0, (0, 0, 60, 60)), (1, 75, 0, (10, 20, 100, 50)), (0, 150, 0, (0, 0, 40, 10)),
        (10, 50, 0, (0, 0, 30, 30)), (2, 50, 1, (0, 0, 30, 30))]):
    seq = call(OPEN) + call(SETP, scan_parameters(*window, dpi, mode, gamma=i & 1, source=source)) + \
        call(GETP, geometry) + call(START, start) + \
        call(READ, struct.pack("<HHH", 0, i & 1, 4)) + call(READ, struct.pack("<HHH", 0, 0, 100)) + \
        call(STOP, b"\x00\x00") + call(CLOSE)
    put("host_records", "scan_%d.bin" % i, seq)
put("host_records", "queries.bin",
    call(2, b"\x00" * 4) + call(OPEN) + call(3, b"\x00" * 26) + call(4, b"\x00\x00\x02\x00\x00\x00\x00\x00") +
    call(5, b"\x00" * 6) + call(6, b"\x00") + call(7, b"\x00\x00\x01") + call(8, b"\x00\x00") +
    call(TEST, struct.pack("<i", 7) + b"\x00" * 8) + call(TEST, struct.pack("<i", 30) + b"\x01\x00" + b"\x00" * 6) +
    call(TEST, struct.pack("<i", 31) + b"\xff" + b"\x00" * 7) + call(0x80 | 5) + call(CLOSE))
put("host_records", "no_open.bin", call(SETP, scan_parameters(0, 0, 30, 30, 50, 1)) + call(START, start) +
    call(READ, struct.pack("<HHH", 0, 0, 1)) + call(STOP, b"\x00\x00"))


# ---- device replies ---------------------------------------------------------------------
def device_input(choice, control=b"", bulk=b""):
    return bytes([choice]) + struct.pack("<H", len(control)) + control + bulk


for choice in range(16):
    put("device_reply", "cooperative_%02d.bin" % choice, device_input(choice))
put("device_reply", "firmware_absent.bin", device_input(1, b"\x00" * 3 + b"\x80" + b"\x00" * 64))
put("device_reply", "busy_then_done.bin", device_input(2, b"\x40\x40\x40\x00\xfe\x00"))
put("device_reply", "short_read.bin", device_input(1, b"", b"\x00\x00\xc0\x10\x00"))
put("device_reply", "failed_reads.bin", device_input(2, b"", b"\x00\xf0\xf8"))
put("device_reply", "patterned.bin", device_input(6, b"", b"\x83\x10\x80\xf0\x20\x41\x05"))


# ---- session logs -----------------------------------------------------------------------
path = "%5c%5c%3f%5cusb#vscan#0#{a7e7beb7-8099-11d2-bebb-0080c8938c65}"
put("session_log", "session.log",
    "rmspi-session-log 1\n"
    "0 1 log level=1 pid=7 date=20261218-020000 folder=/tmp\n"
    "10 1 call name=_Open null=1\n"
    "20 1 enum member=0 status=ok path=" + path + "\n"
    "30 1 open path=" + path + "%5cPIPE00 overlapped=1 handle=0x1001\n"
    "40 1 ioctl handle=0x1001 code=0x228050 in=0001 outlen=0 ok=1 returned=0 out=- us=5\n"
    "50 1 ioctl handle=0x1001 code=0x228054 in=- outlen=64 ok=1 returned=4 out=00000080 us=9\n"
    "60 1 setting file=/x/vkrm.ini key=TOPADD value=120\n"
    "70 1 read handle=0x1001 id=1 length=512 started=1 calibration=1\n"
    "80 1 done handle=0x1001 id=1 ok=1 transferred=4 us=0 data=01020304\n"
    "90 2 read handle=0x1001 id=2 length=512 started=1 calibration=0\n"
    "95 2 cancel handle=0x1001 id=2\n"
    "99 2 done handle=0x1001 id=2 ok=0 transferred=0 us=3 digest=1\n"
    "100 1 calibration phase=frontend ok=1 afe=010203040506 exposureRed=1 exposureGreen=2 exposureBlue=3\n"
    "110 1 close handle=0x1001 ok=1\n"
    "120 1 return name=_Open result=1\n"
    "130 1 end reason=size-limit bytes=999\n")
put("session_log", "malformed.log", "rmspi-session-log 1\r\n1 1 x a=%4 b=0x c=zz\n# note\n\n2 x y\n")
sys.exit(0)
