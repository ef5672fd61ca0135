#!/usr/bin/env python3
"""Writes a small sample review database in the 3.00 record layout.

    python3 demo/make_sample.py DIR

The sample is what a user of version 3.00 might have: a few dozen reviews
entered over the years in no particular order, some of them blanked out
(their title key is eight spaces), and a latest list of ten entries that
point at reviews by record number.

The files are headerless runs of fixed-length records, fields padded with
spaces:

  REVIEW.ZTF  1186-byte review records (3.00 layout).  The database
              application gives the fields these uses, which the sample
              follows: 1 title key (8), 2 title (30), 3 kind (10),
              4 stars (1), 5 recommended Y/N (1), 6 language (1),
              7 format (1 byte in 3.00, 2 in 4.00), 8 reviewer (29),
              9 date (10), 10 to 24 the review text, 15 lines of 73.
  INDEX.ZTF   10-byte index records: kind letter (1), stars (1 byte in
              3.00, 2 in 4.00), title key (8).
  TITLE.ZTF   8-byte title keys: the first eight characters of the title in
              upper case.
  LATEST.ZTF  69-byte entries: 64 bytes of text, then the record number of a
              review as number text (a space and the digits), right-aligned
              in 5 bytes.

Text is 8-bit PC text (code page 437), so a title such as "Amelie" with its
accent has a byte above 127 in its key.  The same seed gives the same files.
"""

import argparse
import os
import random

OLD_REVIEW_WIDTHS = [8, 30, 10, 1, 1, 1, 1, 29, 10] + [73] * 15
OLD_INDEX_WIDTHS = [1, 1, 8]
TITLE_LEN = 8
LATEST_TEXT, LATEST_NUMBER = 64, 5

# (title, kind, stars, reviewer, year)
REVIEWS = [
    ("Metropolis", "Film", 5, "R. Okafor", 1991),
    ("Casablanca", "Film", 5, "M. Lindqvist", 1990),
    ("Nosferatu", "Film", 4, "R. Okafor", 1992),
    ("The General", "Film", 4, "D. Brandt", 1993),
    ("Modern Times", "Film", 5, "M. Lindqvist", 1994),
    ("Rashomon", "Film", 5, "K. Tanaka", 1995),
    ("Vertigo", "Film", 4, "D. Brandt", 1996),
    ("Bicycle Thieves", "Film", 5, "L. Conti", 1993),
    ("Seven Samurai", "Film", 5, "K. Tanaka", 1994),
    ("Wild Strawberries", "Film", 4, "M. Lindqvist", 1995),
    ("Am\x82lie", "Film", 4, "C. Durand", 1998),
    ("Middlemarch", "Book", 5, "A. Whitfield", 1990),
    ("Moby-Dick", "Book", 4, "A. Whitfield", 1991),
    ("Dracula", "Book", 3, "D. Brandt", 1992),
    ("Frankenstein", "Book", 4, "C. Durand", 1993),
    ("Great Expectations", "Book", 4, "A. Whitfield", 1994),
    ("War and Peace", "Book", 5, "P. Volkov", 1995),
    ("Anna Karenina", "Book", 4, "P. Volkov", 1996),
    ("The Trial", "Book", 4, "L. Conti", 1997),
    ("Ulysses", "Book", 3, "A. Whitfield", 1997),
    ("Kind of Blue", "Album", 5, "J. Mensah", 1992),
    ("Blue Train", "Album", 4, "J. Mensah", 1993),
    ("Pet Sounds", "Album", 5, "S. Novak", 1994),
    ("Abbey Road", "Album", 4, "S. Novak", 1995),
    ("Horses", "Album", 4, "J. Mensah", 1996),
    ("Tetris", "Game", 5, "E. Park", 1990),
    ("Lemmings", "Game", 4, "E. Park", 1991),
    ("Civilization", "Game", 5, "E. Park", 1992),
    ("Doom", "Game", 4, "T. Halloran", 1994),
    ("Myst", "Game", 3, "T. Halloran", 1995),
    ("SimCity", "Game", 4, "E. Park", 1989),
    ("Elite", "Game", 5, "T. Halloran", 1988),
]
BLANKED = 4  # reviews blanked out by the application: key of eight spaces

SENTENCES = [
    "A work that rewards a second visit more than the first.",
    "The opening sets the tone and never lets it drop.",
    "Some passages drag, but the close more than makes up for it.",
    "Few have done this so well since, and none with less fuss.",
    "The craft shows in every detail, never for its own sake.",
    "Recommended to anyone who thinks they know the genre already.",
    "It has aged better than most of what came after it.",
    "The middle third is the weakest part and still worth the time.",
]


def upper(text):
    """Upper case of 8-bit PC text, as the application makes title keys."""
    pc = {0x81: 0x9A, 0x82: 0x90, 0x84: 0x8E, 0x86: 0x8F, 0x87: 0x80,
          0x91: 0x92, 0x94: 0x99, 0xA4: 0xA5}
    return bytes(pc.get(b, b) for b in text.upper().encode("latin-1"))


def field(text, width):
    data = text.encode("latin-1") if isinstance(text, str) else text
    return data[:width].ljust(width, b" ")


def record(fields, widths):
    """Fields end to end; the fields not given are spaces."""
    fields = list(fields) + [""] * (len(widths) - len(fields))
    return b"".join(field(f, w) for f, w in zip(fields, widths))


def review_record(key, title, kind, stars, reviewer, year, rng):
    date = "%04d-%02d-%02d" % (year, rng.randint(1, 12), rng.randint(1, 28))
    body = ["%s (%s), reviewed by %s." % (title, kind.lower(), reviewer)]
    body += rng.sample(SENTENCES, 4)
    body += [""] * (15 - len(body))
    fields = [key, title, kind, str(stars), "Y" if stars >= 4 else "N", "E",
              kind[0], reviewer, date] + body
    return record(fields, OLD_REVIEW_WIDTHS)


def latest_entry(text, number):
    return field(text, LATEST_TEXT) + (" %d" % number).encode().rjust(LATEST_NUMBER)


def generate(directory, seed=1994):
    """Writes the four data files into `directory`; returns what it wrote."""
    rng = random.Random(seed)
    entries = [(upper(t)[:TITLE_LEN], t, k, s, r, y) for t, k, s, r, y in REVIEWS]
    for i in range(BLANKED):
        entries.append((b" " * TITLE_LEN, "", "", 0, "", 1990 + i))
    rng.shuffle(entries)

    reviews, indexes, titles = [], [], []
    for key, title, kind, stars, reviewer, year in entries:
        key = field(key, TITLE_LEN)
        if title:
            reviews.append(review_record(key, title, kind, stars, reviewer, year, rng))
        else:
            reviews.append(record([key], OLD_REVIEW_WIDTHS))
        indexes.append(record([kind[:1], str(stars) if stars else "", key],
                              OLD_INDEX_WIDTHS))
        titles.append(key)

    # The latest list names ten recent reviews by their record numbers.
    recent = [n for n, e in enumerate(entries, 1) if e[1]]
    recent = sorted(recent, key=lambda n: -entries[n - 1][5])[:10]
    latest = [latest_entry("%s: %s" % (entries[n - 1][2], entries[n - 1][1]), n)
              for n in recent]

    files = {"REVIEW.ZTF": reviews, "INDEX.ZTF": indexes,
             "TITLE.ZTF": titles, "LATEST.ZTF": latest}
    for name, records in files.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(b"".join(records))
    return {"reviews": len(entries), "blank": BLANKED, "latest": len(latest)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", help="where to write the files (must exist)")
    parser.add_argument("--seed", type=int, default=1994)
    args = parser.parse_args()
    made = generate(args.directory, args.seed)
    print("wrote %(reviews)d reviews (%(blank)d blank) and %(latest)d latest "
          "entries in the 3.00 layout" % made)


if __name__ == "__main__":
    main()
