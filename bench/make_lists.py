#!/usr/bin/env python3
"""Writes plain-text block lists of block-list scale and a file of URL queries for them.

    bench/make_lists.py OUTDIR [--lines N] [--urls N] [--seed S] [--domains-only]

OUTDIR gets Domains.txt (domain=product, the swapped side order), URL-Blacklist.txt
(product=http://host/path), urls.txt (one URL a line, one in ten on a list) and, for the
comparison against the phishing analysis alone, the same URLs in spoof form. Encipher the lists
with `wqltool encrypt`.
"""
import argparse
import os
import random

ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789"
TLDS = ["com", "net", "org", "de", "co.uk", "info", "ru", "example"]


def label(rng, lo, hi):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(lo, hi)))


def host(rng):
    h = label(rng, 2, 6) + "." if rng.randrange(3) == 0 else ""
    return h + label(rng, 5, 14) + "." + rng.choice(TLDS)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--urls", type=int, default=200000)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--domains-only", action="store_true", help="write Domains.txt alone")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    os.makedirs(a.outdir, exist_ok=True)
    listed = []
    with open(os.path.join(a.outdir, "Domains.txt"), "w", newline="") as f:
        for i in range(a.lines):
            h = host(rng)
            if i % 100 == 0:
                listed.append(h)
            f.write(f"{h}=Product {i % 997}\r\n")
    if a.domains_only:
        return
    listed_urls = []
    with open(os.path.join(a.outdir, "URL-Blacklist.txt"), "w", newline="") as f:
        for i in range(a.lines):
            u = f"{host(rng)}/{label(rng, 3, 10)}/{label(rng, 3, 10)}.php"
            if i % 100 == 0:
                listed_urls.append(u)
            f.write(f"Kit {i % 991}=http://{u}\r\n")
    with open(os.path.join(a.outdir, "urls.txt"), "w", newline="") as f:
        for i in range(a.urls):
            if i % 20 == 0:
                u = "http://" + rng.choice(listed_urls)
            elif i % 20 == 1:
                u = f"https://www.{rng.choice(listed)}/{label(rng, 3, 12)}"
            else:
                u = f"https://www.{host(rng)}/{label(rng, 3, 12)}/index.html?q={label(rng, 2, 8)}"
            f.write(u + "\n")


if __name__ == "__main__":
    main()
