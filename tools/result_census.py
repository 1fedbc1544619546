#!/usr/bin/env python3
"""Checks that every result code the library produces is returned by some test.

A census build (-DQUIRN_RESULT_CENSUS=ON) has each test process write the codes its exports
returned to census-<pid>.txt in the census folder. The codes the library produces are the named
codes of proto/include/proto/result_codes.def (the kServerNNNN entries only carry the texts of
codes that come from the server) that the library's sources in src/ use. Each must be in some
census file, or in tests/result_codes_unreached.txt with the reason no test can reach it.

  result_census.py --reset --census DIR       empties the census folder (before the suite)
  result_census.py --root ROOT --census DIR   the check (after the whole suite)
"""
import argparse
import pathlib
import re
import shutil
import sys


def library_codes(root):
    names = {}
    for m in re.finditer(r'^QUIRN_RESULT\((\w+),\s*(-?\d+),',
                         (root / 'proto/include/proto/result_codes.def').read_text(), re.M):
        if not re.fullmatch(r'kServer\d+', m.group(1)):
            names[m.group(1)] = int(m.group(2))
    used = set()
    for f in (root / 'src').rglob('*'):
        if f.suffix in ('.cpp', '.h'):
            used.update(re.findall(r'\bk[A-Z]\w+\b', f.read_text(errors='replace')))
    return {code: name for name, code in names.items() if name in used}


def unreached_list(root):
    listed = {}
    path = root / 'tests/result_codes_unreached.txt'
    for line in path.read_text().splitlines():
        line = line.split('#', 1)[0].strip()
        if line:
            code, _, reason = line.partition(' ')
            listed[int(code)] = reason.strip()
    return listed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--root', type=pathlib.Path, default=pathlib.Path(__file__).parent.parent)
    ap.add_argument('--census', type=pathlib.Path, required=True)
    ap.add_argument('--reset', action='store_true')
    args = ap.parse_args()
    if args.reset:
        shutil.rmtree(args.census, ignore_errors=True)
        args.census.mkdir(parents=True)
        return 0
    files = list(args.census.glob('census-*.txt'))
    if not files:
        print(f'result_census: no census files in {args.census}', file=sys.stderr)
        return 1
    seen = set()
    for f in files:
        seen.update(int(x) for x in f.read_text().split())
    codes = library_codes(args.root)
    listed = unreached_list(args.root)
    missing = sorted((c for c in codes if c not in seen and c not in listed), reverse=True)
    stale = sorted((c for c in listed if c in seen), reverse=True)
    print(f'result_census: {len(files)} processes, {len(codes)} library codes, '
          f'{len(codes) - len(missing) - len([c for c in listed if c in codes and c not in seen])}'
          f' reached, {len([c for c in listed if c not in seen])} listed as unreachable')
    for c in stale:
        print(f'result_census: {c} ({codes.get(c, "?")}) is listed as unreachable but a test '
              'reached it: take it off tests/result_codes_unreached.txt')
    for c in missing:
        print(f'result_census: no test reaches {c} ({codes[c]})')
    return 1 if missing or stale else 0


if __name__ == '__main__':
    sys.exit(main())
