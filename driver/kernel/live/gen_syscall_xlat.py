#!/usr/bin/env python3
"""Turn syscall_xlat.tbl into the C++ translation table of the live backend.

The data file describes its format in its header comment. This script checks
what the table must never contain and writes one header:

  syscall_xlat_table.h  g_xlat_rows (one row per host number, holes marked)
  syscall_xlat_check.h  static_asserts of every number against the system's
                        own headers, for a test to include: the host numbers
                        against the x86_64 <asm/unistd.h>, and the AArch64
                        numbers (by AArch64 name, and by host name wherever
                        AArch64 has a call of the same name) against
                        <asm-generic/unistd.h>; each block counts its checks

Rejected: rows out of order or repeated, a name or number that disagrees with
another row, a stand-in outside 295..401 or used twice, an argument list of
more than six, an unknown constant or expression, "=" for a call that changes
its name.
"""

import argparse
import os
import re
import sys

# AArch64 values of the constants an argument list may name.
CONSTANTS = {
    'AT_FDCWD': -100,
    'AT_SYMLINK_NOFOLLOW': 0x100,
    'AT_REMOVEDIR': 0x200,
    'SIGCHLD': 17,
    'CLONE_VM': 0x100,
    'CLONE_VFORK': 0x4000,
    'O_WRONLY': 0o1,
    'O_CREAT': 0o100,
    'O_TRUNC': 0o1000,
}
FUNCS = {'oflags': 'XA_OFLAGS', 'fcntl': 'XA_FCNTL', 'ms_timespec': 'XA_MS_TIMESPEC',
         'open_how': 'XA_OPEN_HOW'}
STANDIN_MIN, STANDIN_MAX = 295, 401  # 402: any host number the table does not know
A64_MAX = 511
MAX_ARGS = 6
IDENT = re.compile(r'^[a-z_][a-z0-9_]*$')


class DataError(Exception):
    pass


def parse_arg(where, expr):
    """One argument expression as (op, src, value)."""
    m = re.fullmatch(r'a([0-5])', expr)
    if m:
        return ('XA_ARG', int(m.group(1)), 0)
    m = re.fullmatch(r'([a-z_]+)\(a([0-5])\)', expr)
    if m:
        if m.group(1) not in FUNCS:
            raise DataError(f'{where}: unknown conversion {m.group(1)}')
        return (FUNCS[m.group(1)], int(m.group(2)), 0)
    value = 0
    for part in expr.split('|'):
        part = part.strip()
        if re.fullmatch(r'-?[0-9]+', part):
            value |= int(part)
        elif part in CONSTANTS:
            value |= CONSTANTS[part]
        else:
            raise DataError(f'{where}: unknown constant or expression "{part}"')
    return ('XA_CONST', 0, value)


def read_rows(path):
    rows = []
    with open(path, encoding='utf-8') as f:
        for no, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line.strip() or line.startswith('#'):
                continue
            where = f'{os.path.basename(path)}:{no}'
            cols = line.split('\t')
            if len(cols) != 5:
                raise DataError(f'{where}: expected 5 tab-separated columns, found {len(cols)}')
            nr, name, a64_nr, a64_name, args = cols
            if not nr.isdigit() or not a64_nr.isdigit():
                raise DataError(f'{where}: numbers must be decimal')
            nr, a64_nr = int(nr), int(a64_nr)
            if not IDENT.match(name):
                raise DataError(f'{where}: bad name "{name}"')
            standin = a64_name == '-'
            if a64_name == '=':
                a64_name = name
            elif not standin and not IDENT.match(a64_name):
                raise DataError(f'{where}: bad AArch64 name "{a64_name}"')
            if a64_nr > A64_MAX:
                raise DataError(f'{where}: AArch64 number {a64_nr} above {A64_MAX}')
            if standin:
                if not STANDIN_MIN <= a64_nr <= STANDIN_MAX:
                    raise DataError(f'{where}: stand-in {a64_nr} outside {STANDIN_MIN}..{STANDIN_MAX}')
                if args != '=':
                    raise DataError(f'{where}: a stand-in keeps the arguments as they are')
            elif STANDIN_MIN <= a64_nr <= STANDIN_MAX + 1:
                raise DataError(f'{where}: {a64_nr} is in the stand-in range but names a call')
            if args == '=':
                ops = None
            else:
                ops = [parse_arg(where, a.strip()) for a in args.split(',')]
                if len(ops) > MAX_ARGS:
                    raise DataError(f'{where}: more than {MAX_ARGS} arguments')
            rows.append(dict(where=where, nr=nr, name=name, a64_nr=a64_nr,
                             a64_name=None if standin else a64_name, ops=ops))
    return rows


def check(rows):
    last = -1
    by_a64_name, by_a64_nr, standins, names = {}, {}, {}, {}
    for r in rows:
        w = r['where']
        if r['nr'] <= last:
            raise DataError(f'{w}: number {r["nr"]} not above the previous row ({last})')
        last = r['nr']
        if r['name'] in names:
            raise DataError(f'{w}: name {r["name"]} already used at {names[r["name"]]}')
        names[r['name']] = w
        if r['a64_name'] is None:
            if r['a64_nr'] in standins:
                raise DataError(f'{w}: stand-in {r["a64_nr"]} already used at {standins[r["a64_nr"]]}')
            standins[r['a64_nr']] = w
            continue
        prev = by_a64_name.setdefault(r['a64_name'], r['a64_nr'])
        if prev != r['a64_nr']:
            raise DataError(f'{w}: {r["a64_name"]} is {prev} elsewhere, {r["a64_nr"]} here')
        prev = by_a64_nr.setdefault(r['a64_nr'], r['a64_name'])
        if prev != r['a64_name']:
            raise DataError(f'{w}: AArch64 number {r["a64_nr"]} is {prev} elsewhere, {r["a64_name"]} here')
    return by_a64_name


def emit(rows, a64_names, out):
    size = rows[-1]['nr'] + 1
    by_nr = {r['nr']: r for r in rows}
    lines = [
        '// Generated by driver/kernel/live/gen_syscall_xlat.py from syscall_xlat.tbl.',
        '// Do not edit: change the table and rebuild.',
        '#pragma once',
        '',
        '#include "driver/kernel/live/syscall_xlat.h"',
        '',
        'namespace live {',
        '',
        f'inline constexpr int XLAT_HOST_TABLE_SIZE = {size};',
        '',
        f'inline constexpr xlat_row g_xlat_rows[{size}] = {{',
    ]
    for nr in range(size):
        r = by_nr.get(nr)
        if r is None:
            lines.append(f'\t{{}},  // {nr}: not a system call')
            continue
        kind = 'XLAT_STANDIN' if r['a64_name'] is None else 'XLAT_CALL'
        a64 = r['a64_name'] or '-'
        if r['ops'] is None:
            args = '0, true, {}'
        else:
            ops = ', '.join(f'{{{op}, {src}, {val}}}' for op, src, val in r['ops'])
            args = f'{len(r["ops"])}, false, {{{ops}}}'
        lines.append(f'\t{{{kind}, {r["a64_nr"]}, "{r["name"]}", "{a64}", {args}}},  // {nr}')
    lines += ['};', '', '}  // namespace live', '']
    write(out, lines)

    # The checks: a macro that a header defines is compared, one that it
    # does not (a call newer than the installed headers) is skipped, and
    # the count tells the test how many were compared.
    def block(var, checks):
        """static_asserts of (macro, value, what), then var = their count."""
        out = []
        for macro, value, what in checks:
            out += [f'#ifdef {macro}', f'static_assert({macro} == {value}, "{what}");', '#endif']
        out.append(f'inline constexpr int {var} = 0')
        for macro, _, _ in checks:
            out += [f'#ifdef {macro}', '\t+ 1', '#endif']
        return out + [';']

    chk = ['// Generated by driver/kernel/live/gen_syscall_xlat.py from syscall_xlat.tbl.',
           '// Included with DRAVIK_XLAT_CHECK_HOST (after <asm/unistd.h> of x86_64) or',
           '// DRAVIK_XLAT_CHECK_A64 (after <asm-generic/unistd.h>), never both.',
           '#pragma once', '', '#if defined(DRAVIK_XLAT_CHECK_HOST)']
    chk += block('g_xlat_host_checked', [(f'__NR_{r["name"]}', r['nr'], f'x86_64 {r["name"]}') for r in rows])
    chk += ['#elif defined(DRAVIK_XLAT_CHECK_A64)']
    chk += block('g_xlat_a64_checked', [(f'__NR_{name}', nr, f'AArch64 {name}')
                                        for name, nr in sorted(a64_names.items(), key=lambda kv: kv[1])])
    chk.append('// Host calls whose name AArch64 has too must become that call.')
    chk += block('g_xlat_same_name_checked',
                 [(f'__NR_{r["name"]}', r['a64_nr'] if r['a64_name'] else -1,
                   f'{r["name"]} must become the AArch64 {r["name"]}')
                  for r in rows if r['a64_name'] != r['name']])
    chk += ['#endif', '']
    write(os.path.join(os.path.dirname(out), 'syscall_xlat_check.h'), chk)


def write(path, lines):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines))
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument('--table', required=True)
    ap.add_argument('--out', required=True)
    a = ap.parse_args()
    try:
        rows = read_rows(a.table)
        if not rows:
            raise DataError(f'{a.table}: no rows')
        a64_names = check(rows)
    except DataError as e:
        print(f'gen_syscall_xlat: {e}', file=sys.stderr)
        return 1
    emit(rows, a64_names, a.out)
    return 0


if __name__ == '__main__':
    sys.exit(main())
