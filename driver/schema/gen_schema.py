#!/usr/bin/env python3
"""Turn the schema data files of this directory into C++ tables.

Reads events.tbl, fillers.tbl, syscalls.tbl, values.tbl and dyn.tbl (each
describes its format in its header comment) and the PTYPE_* enumeration of
ppm_events_public.h, checks everything the tables must never contain, and
writes into OUT_DIR:

  schema_tables.cpp    g_event_info, g_ppm_events, g_syscall_table, the value
                       and dynamic tables, their indexes, g_filler_names and
                       ppm_param_type_name
  ppm_fillers.h        a declaration of every filler the tables name
  ppm_value_tables.h   every value and dynamic table declared by its own name

Any fault in the data is reported as FILE:LINE: message and fails the build.
"""

import argparse
import os
import re
import sys

EVENT_MAX = 454
SYSCALL_TABLE_SIZE = 512
MAX_PARAMS = 32
MAX_NAME = 31  # char[32] with its NUL
MAX_AUTOFILL = 4
SYSCALL_CODE_MAX = 393

FMT = {'-': 'PRINT_FMT_NONE', 'd': 'PRINT_FMT_DEC', 'h': 'PRINT_FMT_HEX', 'o': 'PRINT_FMT_OCT'}
VALUE_TABLE_TYPES = {'FLAGS8', 'FLAGS16', 'FLAGS32', 'ENUMFLAGS8', 'ENUMFLAGS16', 'ENUMFLAGS32', 'MODE'}
# Types the serializer refuses; a dynamic entry must be something it writes.
UNWRITTEN_TYPES = {'NONE', 'PORT', 'L4PROTO', 'SOCKFAMILY', 'BOOL', 'IPV4ADDR', 'DOUBLE',
                   'CHARBUFARRAY', 'CHARBUF_PAIR_ARRAY', 'IPV4NET', 'IPV6ADDR', 'IPV6NET',
                   'IPADDR', 'IPNET', 'FD32', 'PID32'}
UF_USED, UF_KEEP, UF_SHED, UF_QUIET = 0x1, 0x2, 0x4, 0x10
EVF_PLACEHOLDER = 0x40
IDENT = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')


class DataError(Exception):
    pass


def fail(where, msg):
    raise DataError(f'{where}: {msg}')


def data_lines(path):
    """(where, line) for every line that is neither blank nor a comment."""
    with open(path, encoding='utf-8') as f:
        for no, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line.strip() or line.lstrip().startswith('#'):
                continue
            yield f'{os.path.basename(path)}:{no}', line


def columns(where, line, n):
    cols = line.split('\t')
    if len(cols) != n:
        fail(where, f'expected {n} tab-separated columns, found {len(cols)}')
    return cols


def number(where, text, what):
    try:
        return int(text, 0)
    except ValueError:
        fail(where, f'{what} "{text}" is not a number')


def check_name(where, name, what):
    if not name:
        fail(where, f'empty {what}')
    if len(name.encode()) > MAX_NAME:
        fail(where, f'{what} "{name}" is longer than {MAX_NAME} characters')
    if '"' in name or '\\' in name:
        fail(where, f'{what} "{name}" has a character the tables cannot hold')


def read_param_types(header):
    """PTYPE_* names and numbers, from the one enumeration that defines them."""
    with open(header, encoding='utf-8') as f:
        text = f.read()
    m = re.search(r'enum\s+ppm_param_type\s*:\s*u32\s*\{(.*?)\};', text, re.S)
    if not m:
        fail(header, 'enum ppm_param_type not found')
    types = {}
    for name, value in re.findall(r'PTYPE_(\w+)\s*=\s*(\d+)', m.group(1)):
        if name != 'MAX':
            types[name] = int(value)
    if sorted(types.values()) != list(range(len(types))):
        fail(header, 'PTYPE_* values are not 0..N-1 without gaps')
    return types


def read_values(path):
    tables = {}
    order = []
    current = None
    declared = {}
    where_of = {}
    for where, line in data_lines(path):
        if line.startswith('@'):
            name, count = columns(where, line[1:], 2)
            if not IDENT.match(name):
                fail(where, f'bad table name "{name}"')
            if name in tables:
                fail(where, f'value table {name} defined twice')
            current = name
            tables[name] = []
            order.append(name)
            declared[name] = number(where, count, 'row count')
            where_of[name] = where
            continue
        if current is None:
            fail(where, 'value row before the first @table line')
        vname, value = columns(where, line, 2)
        if not vname or '"' in vname or '\\' in vname:
            fail(where, f'bad value name "{vname}"')
        v = number(where, value, 'value')
        if not 0 <= v <= 0xFFFFFFFF:
            fail(where, f'value {value} does not fit 32 bits')
        tables[current].append((vname, v))
    for name in order:
        if len(tables[name]) != declared[name]:
            fail(where_of[name], f'value table {name} declares {declared[name]} rows '
                                 f'but has {len(tables[name])}')
        if not tables[name]:
            fail(where_of[name], f'value table {name} is empty')
    if order != sorted(order):
        fail(path, 'value tables are not in alphabetical order')
    return tables


def read_dyn(path, ptypes):
    tables = {}
    for where, line in data_lines(path):
        name, sel, ty, fmt = columns(where, line, 4)
        if not IDENT.match(name):
            fail(where, f'bad table name "{name}"')
        rows = tables.setdefault(name, [])
        if list(tables)[-1] != name:
            fail(where, f'rows of dynamic table {name} are not consecutive')
        if number(where, sel, 'selector') != len(rows):
            fail(where, f'selector {sel} of {name} out of order (expected {len(rows)})')
        if ty not in ptypes:
            fail(where, f'unknown parameter type {ty}')
        if ty == 'DYN' or ty in UNWRITTEN_TYPES:
            fail(where, f'dynamic entry of type {ty} could never be written')
        if fmt not in FMT:
            fail(where, f'unknown print format "{fmt}"')
        rows.append((ty, fmt))
    if len(tables) == 0:
        fail(path, 'no dynamic tables')
    for name, rows in tables.items():
        if len(rows) > 255:
            fail(path, f'dynamic table {name} has more entries than a selector byte can pick')
    return tables


def parse_params(where, text, ptypes, values, dyns):
    if text == '-':
        return []
    params = []
    for item in text.split(', '):
        parts = item.split(':')
        if len(parts) not in (3, 4):
            fail(where, f'parameter "{item}" is not name:TYPE:fmt[:info]')
        name, ty, fmt = parts[:3]
        info = parts[3] if len(parts) == 4 else None
        check_name(where, name, 'parameter name')
        if ty not in ptypes:
            fail(where, f'parameter {name}: unknown parameter type {ty}')
        if fmt not in FMT:
            fail(where, f'parameter {name}: unknown print format "{fmt}"')
        p = {'name': name, 'type': ty, 'fmt': fmt, 'info': None, 'ninfo': 0, 'dir': None}
        if ty in VALUE_TABLE_TYPES:
            if info is not None:
                if info not in values:
                    fail(where, f'parameter {name}: unknown value table {info}')
                p['info'] = info
        elif ty == 'DYN':
            m = re.match(r'^(\w+)/(\d+)$', info or '')
            if not m:
                fail(where, f'parameter {name}: DYN needs table/count')
            if m.group(1) not in dyns:
                fail(where, f'parameter {name}: unknown dynamic table {m.group(1)}')
            if int(m.group(2)) != len(dyns[m.group(1)]):
                fail(where, f'parameter {name}: count {m.group(2)} differs from the '
                            f'{len(dyns[m.group(1)])} entries of {m.group(1)}')
            p['info'] = m.group(1)
            p['ninfo'] = int(m.group(2))
        elif ty == 'FSRELPATH':
            m = re.match(r'^dir=(\d+)$', info or '')
            if not m:
                fail(where, f'parameter {name}: FSRELPATH needs dir=n')
            p['dir'] = int(m.group(1))
        elif info is not None:
            fail(where, f'parameter {name}: type {ty} takes no info')
        params.append(p)
    if len(params) > MAX_PARAMS:
        fail(where, f'{len(params)} parameters, at most {MAX_PARAMS}')
    for i, p in enumerate(params):
        if p['dir'] is not None:
            d = p['dir']
            if d >= len(params) or d == i or params[d]['type'] != 'FD':
                fail(where, f'parameter {p["name"]}: dir={d} does not name a descriptor parameter')
    return params


def read_events(path, ptypes, values, dyns):
    events = []
    for where, line in data_lines(path):
        t, name, cat, flags, params = columns(where, line, 5)
        if number(where, t, 'type') != len(events):
            fail(where, f'event type {t} out of order (expected {len(events)})')
        check_name(where, name, 'event name')
        cat_v = number(where, cat, 'category')
        flags_v = number(where, flags, 'flags')
        ev = {'type': len(events), 'name': name, 'category': cat_v, 'flags': flags_v,
              'params': parse_params(where, params, ptypes, values, dyns), 'where': where}
        if flags_v & EVF_PLACEHOLDER and (name != 'NA' or cat_v != 0):
            fail(where, 'a placeholder row must be named NA with category 0')
        events.append(ev)
    if len(events) != EVENT_MAX:
        fail(path, f'{len(events)} event rows, expected {EVENT_MAX}')
    return events


def read_fillers(path, events):
    fillers = {}
    id_of = {}
    name_of = {}
    for where, line in data_lines(path):
        t, name, fid, af = columns(where, line, 4)
        t = number(where, t, 'type')
        if not 0 <= t < EVENT_MAX:
            fail(where, f'event type {t} out of range')
        if t in fillers:
            fail(where, f'event type {t} has two fillers')
        if fillers and t < max(fillers):
            fail(where, f'event type {t} out of order')
        if not IDENT.match(name) or not name.startswith('f_'):
            fail(where, f'bad filler name "{name}"')
        fid = number(where, fid, 'filler id')
        if not 0 <= fid <= 0xFFFFFFFF:
            fail(where, f'filler id {fid} out of range')
        if id_of.setdefault(name, fid) != fid:
            fail(where, f'{name} has ids {id_of[name]} and {fid}')
        if name_of.setdefault(fid, name) != name:
            fail(where, f'filler id {fid} names both {name_of[fid]} and {name}')
        autofill = [] if af == '-' else [number(where, a, 'autofill id') for a in af.split(',')]
        for a in autofill:
            if not -2 <= a <= 5:
                fail(where, f'autofill id {a} outside -2..5')
        if name == 'f_sys_autofill':
            if fid != 0:
                fail(where, 'f_sys_autofill has filler id 0')
            if not autofill:
                fail(where, 'f_sys_autofill row without autofill descriptors')
            if len(autofill) > MAX_AUTOFILL:
                fail(where, f'{len(autofill)} autofill descriptors, at most {MAX_AUTOFILL}')
            if len(autofill) != len(events[t]['params']):
                fail(where, f'{len(autofill)} autofill descriptors for '
                            f'{len(events[t]["params"])} parameters')
        else:
            if autofill:
                fail(where, 'autofill descriptors on a row whose filler is not f_sys_autofill')
            if fid == 0:
                fail(where, 'filler id 0 belongs to f_sys_autofill')
        fillers[t] = {'name': name, 'id': fid, 'autofill': autofill}
    return fillers


def read_syscalls(path, events, fillers):
    rows = {}
    codes = {}
    for where, line in data_lines(path):
        nr, name, flags, enter, exit_, code = columns(where, line, 6)
        nr = number(where, nr, 'native number')
        if not 0 <= nr < SYSCALL_TABLE_SIZE:
            fail(where, f'native number {nr} outside 0..{SYSCALL_TABLE_SIZE - 1}')
        if rows and nr <= max(rows):
            fail(where, f'native number {nr} duplicated or out of order')
        flags = number(where, flags, 'flags')
        enter = number(where, enter, 'enter type')
        exit_ = number(where, exit_, 'exit type')
        code = number(where, code, 'syscall_code')
        if not 1 <= code <= SYSCALL_CODE_MAX:
            fail(where, f'syscall_code {code} outside 1..{SYSCALL_CODE_MAX}')
        if code in codes:
            fail(where, f'syscall_code {code} already used by native number {codes[code]}')
        codes[code] = nr
        if flags & ~(UF_USED | UF_KEEP | UF_SHED):
            fail(where, f'flags {flags:#x}: only UF_USED, UF_KEEP and UF_SHED are stored')
        if flags & UF_KEEP and flags & UF_SHED:
            fail(where, 'UF_KEEP and UF_SHED together')
        if flags & UF_USED:
            if enter % 2 or not 0 <= enter < EVENT_MAX - 1:
                fail(where, f'enter type {enter} is not an even event type')
            if exit_ != enter + 1:
                fail(where, f'exit type {exit_} is not enter type {enter} + 1')
            if events[exit_]['name'] != name:
                fail(where, f'routes "{name}" to exit event {exit_} "{events[exit_]["name"]}"')
            if events[enter]['name'] not in (name, 'NA'):
                fail(where, f'routes "{name}" to enter event {enter} "{events[enter]["name"]}"')
            if exit_ not in fillers:
                fail(where, f'exit event {exit_} has no filler')
        else:
            if flags or enter or exit_ or name != '-':
                fail(where, 'a row without UF_USED carries only its syscall_code')
        rows[nr] = (flags, enter, exit_, code)
    return rows


def c_str(s):
    return '"' + s + '"'


def emit_fillers_header(out, fillers):
    names = sorted({f['name'] for f in fillers.values()})
    lines = [
        '// Generated by driver/schema/gen_schema.py from fillers.tbl: do not edit.',
        '// Every filler the fillers table names. A filler is defined in',
        '// driver/src/ppm_fillers/ (f_sys_autofill in ppm_events.cpp); until it',
        '// is, its row in g_ppm_events has a null callback.',
        '#pragma once',
        '',
        'struct filler_args;',
        '',
    ]
    lines += [f'[[nodiscard]] int {n}(filler_args *args);' for n in names]
    write(out, 'ppm_fillers.h', lines)


def emit_values_header(out, values, dyns):
    lines = [
        '// Generated by driver/schema/gen_schema.py from values.tbl and dyn.tbl:',
        '// do not edit. Each value table by its own name, sized with its null-name',
        '// end row; each dynamic-parameter table with its entry count.',
        '#pragma once',
        '',
        '#include "driver/schema/ppm_events_public.h"',
        '',
    ]
    for name, rows in values.items():
        lines.append(f'extern const value_name_entry {name}[{len(rows) + 1}];')
    lines.append('')
    for name, rows in dyns.items():
        lines.append(f'extern const ppm_param_info {name}[{len(rows)}];')
    lines.append('')
    lines.append(f'constexpr size_t PPM_VALUE_TABLES = {len(values)};')
    lines.append(f'constexpr size_t PPM_DYN_TABLES = {len(dyns)};')
    write(out, 'ppm_value_tables.h', lines)


def param_init(p):
    if p['type'] == 'FSRELPATH':
        # The descriptor's pointer field carries a parameter index here.
        info = f'reinterpret_cast<const void *>(uintptr_t{{{p["dir"]}}})'
    elif p['info'] is not None:
        info = p['info']
    else:
        info = 'nullptr'
    return f'{{{c_str(p["name"])}, PTYPE_{p["type"]}, {FMT[p["fmt"]]}, {info}, {p["ninfo"]}}}'


def emit_tables(out, ptypes, events, fillers, syscalls, values, dyns):
    L = [
        '// Generated by driver/schema/gen_schema.py from the data files of',
        '// driver/schema/: do not edit.',
        '#include <cstdint>',
        '#include <iterator>',
        '',
        '#include "driver/schema/ppm_schema_tables.h"',
        '#include "driver/schema/ppm_value_tables.h"',
        '',
        '// Fillers are referenced weakly: one that is not linked in leaves a null',
        '// callback in its row, which the recording path treats as "no filler".',
        '// ppm_fillers.h is deliberately not included here, so that these',
        '// references stay weak.',
    ]
    for n in sorted({f['name'] for f in fillers.values()}):
        L.append(f'extern int {n}(filler_args *) __attribute__((weak));')
    L.append('')

    L.append('const char *ppm_param_type_name(u32 t)')
    L.append('{')
    L.append('\tstatic const char *const names[] = {')
    for name, _ in sorted(ptypes.items(), key=lambda kv: kv[1]):
        L.append(f'\t\t"PTYPE_{name}",')
    L.append('\t};')
    L.append('\treturn t < std::size(names) ? names[t] : nullptr;')
    L.append('}')
    L.append('')

    for name, rows in values.items():
        L.append(f'const value_name_entry {name}[{len(rows) + 1}] = {{')
        for vname, v in rows:
            L.append(f'\t{{{c_str(vname)}, {v:#x}}},')
        L.append('\t{nullptr, 0},')
        L.append('};')
    L.append('')
    for name, rows in dyns.items():
        L.append(f'const ppm_param_info {name}[{len(rows)}] = {{')
        for ty, fmt in rows:
            L.append(f'\t{{"", PTYPE_{ty}, {FMT[fmt]}, nullptr, 0}},')
        L.append('};')
    L.append('')

    L.append('const value_table_ref g_value_tables[] = {')
    for name, rows in sorted(values.items()):
        L.append(f'\t{{{c_str(name)}, {name}, {len(rows)}}},')
    L.append('};')
    L.append('const size_t g_value_tables_count = std::size(g_value_tables);')
    L.append('const dyn_table_ref g_dyn_tables[] = {')
    for name, rows in sorted(dyns.items()):
        L.append(f'\t{{{c_str(name)}, {name}, {len(rows)}}},')
    L.append('};')
    L.append('const size_t g_dyn_tables_count = std::size(g_dyn_tables);')
    L.append('static_assert(std::size(g_value_tables) == PPM_VALUE_TABLES);')
    L.append('static_assert(std::size(g_dyn_tables) == PPM_DYN_TABLES);')
    L.append('')

    L.append('const ppm_event_desc g_event_info[PPM_EVENT_MAX] = {')
    for ev in events:
        ps = ev['params']
        head = f'\t/* {ev["type"]} */ {{{c_str(ev["name"])}, {ev["category"]:#x}, {ev["flags"]:#x}, {len(ps)}, {{'
        if not ps:
            L.append(head + '}},')
            continue
        L.append(head)
        for p in ps:
            L.append(f'\t\t{param_init(p)},')
        L.append('\t}},')
    L.append('};')
    L.append('')

    L.append('const ppm_filler_entry g_ppm_events[PPM_EVENT_MAX] = {')
    for t in range(EVENT_MAX):
        f = fillers.get(t)
        if f is None:
            L.append(f'\t/* {t} */ {{nullptr, 0, 0, 0, {{}}}},')
            continue
        af = ', '.join(f'{{{a}, 0}}' for a in f['autofill'])
        L.append(f'\t/* {t} */ {{&{f["name"]}, {f["id"]}, {len(f["autofill"])}, 0, {{{af}}}}},')
    L.append('};')
    L.append('')

    L.append('const char *const g_filler_names[PPM_EVENT_MAX] = {')
    for t in range(EVENT_MAX):
        f = fillers.get(t)
        L.append(f'\t/* {t} */ {c_str(f["name"]) if f else "nullptr"},')
    L.append('};')
    L.append('')

    L.append('const syscall_route g_syscall_table[SYSCALL_TABLE_SIZE] = {')
    for nr in range(SYSCALL_TABLE_SIZE):
        flags, enter, exit_, code = syscalls.get(nr, (0, 0, 0, 0))
        L.append(f'\t/* {nr} */ {{{flags:#x}, {enter}, {exit_}, {code}}},')
    L.append('};')
    L.append('')
    write(out, 'schema_tables.cpp', L)


def write(out, name, lines):
    path = os.path.join(out, name)
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines) + '\n')
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--src', required=True, help='directory of the data files')
    ap.add_argument('--out', required=True, help='directory for the generated files')
    a = ap.parse_args()
    src = lambda n: os.path.join(a.src, n)
    try:
        ptypes = read_param_types(src('ppm_events_public.h'))
        values = read_values(src('values.tbl'))
        dyns = read_dyn(src('dyn.tbl'), ptypes)
        events = read_events(src('events.tbl'), ptypes, values, dyns)
        fillers = read_fillers(src('fillers.tbl'), events)
        syscalls = read_syscalls(src('syscalls.tbl'), events, fillers)
    except DataError as e:
        print(f'gen_schema: {e}', file=sys.stderr)
        return 1
    os.makedirs(a.out, exist_ok=True)
    emit_values_header(a.out, values, dyns)
    emit_fillers_header(a.out, fillers)
    emit_tables(a.out, ptypes, events, fillers, syscalls, values, dyns)
    return 0


if __name__ == '__main__':
    sys.exit(main())
