#!/usr/bin/python3
"""Draws the editor's two images: the water strip behind the control cards and the maker's logo.

    /usr/bin/python3 assets/make_images.py [OUTPUT_DIR]     (default: the folder of this script)

Deterministic: every random draw comes from one seeded generator, so the same packages give the
same pixels. The build compiles the committed PNGs; run this only to change the pictures.
Needs Debian's python3-numpy, python3-pil and fonts-dejavu-core (hence /usr/bin/python3, the
system interpreter that sees them).
"""

import sys
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

SEED = 0x5EED_C0BA
STRIP_SIZE = (1619, 318)  # width, height: about 5 : 1
LOGO_SIZE = (2172, 724)   # 3 : 1
BOLD_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


def smooth_noise(width, height, rng, scale):
    """A smooth random field in about [-1, 1]: coarse noise, one value every `scale` pixels,
    interpolated bicubically (in floating point, so it has no steps)."""
    coarse = rng.uniform(-1.0, 1.0, (int(height / scale) + 3, int(width / scale) + 3)).astype(np.float32)
    big = Image.fromarray(coarse, "F").resize((int((width / scale + 3) * scale), int((height / scale + 3) * scale)),
                                              Image.BICUBIC)
    return np.asarray(big, dtype=np.float64)[:height, :width]


def cell_edges(width, height, cell, rng, warp):
    """Distance to the nearest cell border of a jittered grid (F2 - F1 of a Voronoi diagram),
    over a domain bent by smooth noise.

    Small near the borders: 1 / (1 + k * edge) turns it into the thin bright web that light
    focused by a wavy water surface throws on the floor; the bending makes its strands curve."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    x = x + warp * smooth_noise(width, height, rng, cell * 1.5)
    y = y + warp * smooth_noise(width, height, rng, cell * 1.5)
    gx = np.floor(x / cell).astype(int)
    gy = np.floor(y / cell).astype(int)
    margin = int(np.ceil(warp / cell)) + 3
    cols = int(np.ceil(width / cell)) + 2 * margin
    rows = int(np.ceil(height / cell)) + 2 * margin
    jitter = rng.uniform(0.1, 0.9, (rows, cols, 2))
    f1 = np.full(x.shape, np.inf)
    f2 = np.full(x.shape, np.inf)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            cx = np.clip(gx + dx, -margin, cols - margin - 1)
            cy = np.clip(gy + dy, -margin, rows - margin - 1)
            j = jitter[cy + margin, cx + margin]
            px = (cx + j[..., 0]) * cell
            py = (cy + j[..., 1]) * cell
            d = np.hypot(x - px, y - py)
            closer = d < f1
            f2 = np.where(closer, f1, np.minimum(f2, d))
            f1 = np.where(closer, d, f1)
    return (f2 - f1) / cell


def water_strip(rng):
    w, h = STRIP_SIZE
    y = np.arange(h, dtype=np.float64)[:, None]
    x = np.arange(w, dtype=np.float64)[None, :]

    # Distance to the nearer long edge, 0 at the edge and 1 in the middle.
    edge = np.minimum(y, h - 1 - y) / ((h - 1) / 2)

    # Base water: dark teal, darkest in the middle, a little lighter towards the surfaces.
    deep = np.array([3, 16, 22], dtype=np.float64)
    shallow = np.array([9, 58, 68], dtype=np.float64)
    depth_mix = np.clip(1 - edge, 0, 1) ** 1.6
    base = deep + (shallow - deep) * depth_mix[..., None]

    # Soft cloudy variation so the dark middle is not flat.
    cloud = rng.standard_normal((h // 8 + 2, w // 8 + 2))
    cloud_img = Image.fromarray(((cloud - cloud.min()) / np.ptp(cloud) * 255).astype(np.uint8))
    cloud_img = cloud_img.resize((w, h), Image.BICUBIC).filter(ImageFilter.GaussianBlur(10))
    cloud = np.asarray(cloud_img, dtype=np.float64) / 255 - 0.5
    base = base * (1 + 0.35 * cloud)[..., None]

    # Caustics: two webs of different scale, multiplied so the brightest lines are where both
    # meet, strongest along the top and bottom edges and gone by the middle.
    web_a = cell_edges(w, h, 50.0, rng, 30.0)
    web_b = cell_edges(w, h, 31.0, rng, 20.0)
    lines = 1 / (1 + 22 * web_a) ** 2 + 0.55 / (1 + 26 * web_b) ** 2
    lines = np.clip(lines - 0.06, 0, None)
    reach = np.exp(-(edge * (h / 2)) / 34.0)  # falls to 1/e 34 px in from an edge
    shimmer = 0.75 + 0.25 * np.sin(x * 0.011 + 1.3) * np.sin(x * 0.0043 + 0.4)
    light = lines * reach * shimmer
    glow = np.asarray(
        Image.fromarray(np.clip(light * 255, 0, 255).astype(np.uint8)).filter(ImageFilter.GaussianBlur(4)),
        dtype=np.float64) / 255

    caustic_colour = np.array([120, 245, 232], dtype=np.float64)
    glow_colour = np.array([20, 150, 150], dtype=np.float64)
    rgb = base + caustic_colour * light[..., None] * 0.95 + glow_colour * glow[..., None] * 0.9

    # A faint sheen right at each surface.
    sheen = np.exp(-(edge * (h / 2)) / 6.0)
    rgb += np.array([30, 90, 95]) * (sheen * (0.6 + 0.4 * shimmer))[..., None]

    # Fine grain, so the gradients do not band once scaled up in the window.
    rgb += rng.normal(0, 1.2, rgb.shape)
    return Image.fromarray(np.clip(rgb, 0, 255).round().astype(np.uint8), "RGB")


def logo(rng):
    """The word "Vantrel" beside a wave mark, light on transparent, for a dark header."""
    del rng  # no random element; the signature matches the strip's
    w, h = LOGO_SIZE
    scale = 2  # drawn twice as large and reduced, for smooth edges
    big = Image.new("RGBA", (w * scale, h * scale), (0, 0, 0, 0))
    draw = ImageDraw.Draw(big)
    teal = (34, 230, 214, 255)
    light = (232, 242, 245, 255)

    # Mark: a teal ring holding three light waves, on the left.
    r = 230 * scale
    cx, cy = 300 * scale, h * scale // 2
    ring = 30 * scale
    draw.ellipse((cx - r, cy - r, cx + r, cy + r), outline=teal, width=ring)
    half_len = 118 * scale
    stroke = 30 * scale
    for k, dy in enumerate((-82, 0, 82)):
        # Each wave is a filled band: the sine offset along its normal by half the stroke, with
        # round ends. (PIL's wide polylines leave gaps at their joints.)
        t = np.linspace(0.0, 1.0, 400)
        amp = 18 * scale
        px = cx - half_len + 2 * half_len * t
        py = cy + dy * scale + amp * np.sin(2 * np.pi * 1.25 * t + 0.5 + k * 0.9)
        dx, dyv = np.gradient(px), np.gradient(py)
        norm = np.hypot(dx, dyv)
        nx, ny = -dyv / norm, dx / norm
        upper = list(zip(px + nx * stroke / 2, py + ny * stroke / 2))
        lower = list(zip(px - nx * stroke / 2, py - ny * stroke / 2))
        draw.polygon(upper + lower[::-1], fill=light)
        for ex, ey in ((px[0], py[0]), (px[-1], py[-1])):
            draw.ellipse((ex - stroke / 2, ey - stroke / 2, ex + stroke / 2, ey + stroke / 2), fill=light)

    # Wordmark, as large as fits between the mark and the right margin.
    text = "Vantrel"
    tx = 600 * scale
    room = w * scale - tx - 50 * scale
    size = 400 * scale
    while True:
        font = ImageFont.truetype(BOLD_FONT, size)
        left, top, right, bottom = draw.textbbox((0, 0), text, font=font)
        if right - left <= room:
            break
        size -= 4
    ty = cy - (top + bottom) // 2
    draw.text((tx - left, ty), text, font=font, fill=light)

    return big.resize((w, h), Image.LANCZOS)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(SEED)
    water_strip(rng).save(out / "corvale-water-strip.png", optimize=True)
    logo(rng).save(out / "vantrel-logo.png", optimize=True)


if __name__ == "__main__":
    main()
