#!/usr/bin/python3
"""Generates JSON documents for the reflected type JsonRich (test_json.cpp) and, for each, the
result the reader must give: Python's json module parses the document and a model of the
reader's conversion rules turns it into the canonical dump (or FAIL).

usage: json_model.py MAX_DEPTH COUNT OUT_FILE   (one line per case: base64(doc) TAB base64(dump)|FAIL)
"""
import base64
import json
import math
import random
import struct
import sys

MAX_DEPTH = int(sys.argv[1])
COUNT = int(sys.argv[2])
OUT = sys.argv[3]
rng = random.Random(20240513)


class Fail(Exception):
    pass


class IntLit(str):
    pass


class FloatLit(str):
    pass


class Obj:
    def __init__(self, pairs):
        self.pairs = pairs


def reject_constant(name):
    raise Fail()


# ---- the model ----------------------------------------------------------------------------------

INT_RANGES = {
    'u8v': (0, 255), 'u16v': (0, 65535), 'u32v': (0, 2**32 - 1), 'u64v': (0, 2**64 - 1),
    'i8v': (-128, 127), 'i16v': (-32768, 32767), 'i32v': (-2**31, 2**31 - 1), 'i64v': (-2**63, 2**63 - 1),
}
ENUM = {'CAMERA_FOLLOW_YAW_FREE': 0, 'CAMERA_FOLLOW_YAW_TARGET': 1}


def conv_int(v, lo, hi):
    if isinstance(v, IntLit):
        t = int(v)
    elif isinstance(v, FloatLit):
        f = float(v)
        if not math.isfinite(f):
            raise Fail()
        t = math.trunc(f)
    else:
        raise Fail()
    if t < lo or t > hi:
        raise Fail()
    return t


def to_double(v):
    if not isinstance(v, (IntLit, FloatLit)):
        raise Fail()
    f = float(v)  # correctly rounded from the literal's text, like the reader
    if not math.isfinite(f):
        raise Fail()
    return f


def f32_bits(v):
    f = to_double(v)
    try:
        return struct.unpack('<I', struct.pack('<f', f))[0]
    except OverflowError:
        raise Fail()


def f64_bits(v):
    return struct.unpack('<Q', struct.pack('<d', to_double(v)))[0]


def f32_list(v, n):
    if not isinstance(v, list) or len(v) != n:
        raise Fail()
    return [f32_bits(x) for x in v]


def utf8(s):
    if not isinstance(s, str) or isinstance(s, (IntLit, FloatLit)):
        raise Fail()
    s = ''.join('\ufffd' if 0xD800 <= ord(c) <= 0xDFFF else c for c in s)
    b = s.encode('utf-8')
    return b.split(b'\0', 1)[0]  # a C string ends at its first NUL


def new_inner():
    return {'a': 0, 'b': 0, 'name': None}


def apply_inner(inner, v):
    if not isinstance(v, Obj):
        raise Fail()
    for k, x in v.pairs:
        if k == 'a':
            inner['a'] = conv_int(x, -2**31, 2**31 - 1)
        elif k == 'b':
            inner['b'] = f32_bits(x)
        elif k == 'name':
            inner['name'] = utf8(x)


def enum_value(v):
    if not isinstance(v, str) or isinstance(v, (IntLit, FloatLit)):
        raise Fail()
    s = ''.join('\ufffd' if 0xD800 <= ord(c) <= 0xDFFF else c for c in v)
    if s not in ENUM:
        raise Fail()
    return ENUM[s]


def new_state():
    st = {k: 0 for k in INT_RANGES}
    st.update({'f32v': 0, 'f64v': 0, 'flag': 0, 'v2': [0] * 2, 'v3': [0] * 3, 'v4': [0] * 4, 'text': None,
               'inner': new_inner(), 'color': [0] * 4, 'mode': 0, 'list_count': 0, 'list': [0] * 4,
               'items': [new_inner() for _ in range(3)], 'extra': None, 'shape_kind': 0, 'shape': bytearray(12)})
    return st


def apply(st, k, v):
    if k in INT_RANGES:
        st[k] = conv_int(v, *INT_RANGES[k])
    elif k == 'f32v':
        st[k] = f32_bits(v)
    elif k == 'f64v':
        st[k] = f64_bits(v)
    elif k == 'flag':
        if v is True or v is False:
            st[k] = 1 if v else 0
        else:
            raise Fail()
    elif k in ('v2', 'v3', 'v4'):
        st[k] = f32_list(v, int(k[1]))
    elif k == 'text':
        st[k] = utf8(v)
    elif k == 'inner':
        apply_inner(st['inner'], v)
    elif k == 'color':
        if isinstance(v, list):
            st['color'] = f32_list(v, 4)
        elif isinstance(v, Obj):
            for ck, cx in v.pairs:
                if ck in 'rgba' and len(ck) == 1:
                    st['color']['rgba'.index(ck)] = f32_bits(cx)
        else:
            raise Fail()
    elif k in ('mode', 'shape_kind'):
        st[k] = enum_value(v)
    elif k == 'list':
        if not isinstance(v, list) or len(v) > 4:
            raise Fail()
        for i, x in enumerate(v):
            st['list'][i] = conv_int(x, -2**31, 2**31 - 1)
        st['list_count'] = len(v)
    elif k == 'items':
        if not isinstance(v, list) or len(v) > 3:
            raise Fail()
        for i, x in enumerate(v):
            apply_inner(st['items'][i], x)
    elif k == 'extra':
        if v is None:
            st['extra'] = None
        elif isinstance(v, Obj):
            st['extra'] = new_inner()
            apply_inner(st['extra'], v)
        elif isinstance(v, list):
            elems = []
            for x in v:
                e = new_inner()
                apply_inner(e, x)
                elems.append(e)
            st['extra'] = elems[0] if elems else None
        else:
            raise Fail()
    elif k == 'weights':
        if v is None:
            return
        if not isinstance(v, list):
            raise Fail()
        for x in v:
            f32_bits(x)
    elif k == 'radius':
        st['shape'][0:4] = struct.pack('<I', f32_bits(v))
    elif k == 'box':
        st['shape'][0:12] = b''.join(struct.pack('<I', b) for b in f32_list(v, 3))


def depth(v):
    if isinstance(v, Obj):
        return 1 + max([depth(x) for _, x in v.pairs], default=0)
    if isinstance(v, list):
        return 1 + max([depth(x) for x in v], default=0)
    return 0


def sval(b):
    return 'null' if b is None else 's' + b.hex()


def dump_inner(i):
    return '%d,%d,%s' % (i['a'], i['b'], sval(i['name']))


def dump(st):
    out = []
    for k in ('u8v', 'u16v', 'u32v', 'u64v', 'i8v', 'i16v', 'i32v', 'i64v', 'f32v', 'f64v', 'flag'):
        out.append('%s=%d' % (k, st[k]))
    for k in ('v2', 'v3', 'v4'):
        out.append('%s=%s' % (k, ''.join('%d,' % x for x in st[k])))
    out.append('text=' + sval(st['text']))
    out.append('inner=' + dump_inner(st['inner']))
    out.append('color=' + ''.join('%d,' % x for x in st['color']))
    out.append('mode=%d' % st['mode'])
    out.append('list=%d:%s' % (st['list_count'], ''.join('%d,' % x for x in st['list'])))
    out.append('items=' + ''.join(dump_inner(i) + ';' for i in st['items']))
    out.append('extra=' + ('null' if st['extra'] is None else dump_inner(st['extra'])))
    out.append('shape_kind=%d' % st['shape_kind'])
    out.append('shape=' + bytes(st['shape']).hex())
    return ''.join(l + '\n' for l in out)


def model(doc):
    try:
        v = json.loads(doc, object_pairs_hook=Obj, parse_int=IntLit, parse_float=FloatLit,
                       parse_constant=reject_constant)
    except (ValueError, RecursionError, Fail):
        return None
    try:
        if not isinstance(v, Obj) or depth(v) > MAX_DEPTH:
            raise Fail()
        st = new_state()
        for k, x in v.pairs:
            apply(st, k, x)
        return dump(st)
    except Fail:
        return None


# ---- the generator ------------------------------------------------------------------------------

def ws():
    return rng.choice(['', '', '', ' ', '\n', '\t ', '\r\n  '])


def gen_number(kind):
    r = rng.random()
    if kind == 'int' and r < 0.75:
        return rng.choice([str(rng.randint(0, 127)), '%d.%d' % (rng.randint(0, 99), rng.randint(0, 9)), '0', '-0'])
    if kind == 'float' and r < 0.6:
        return rng.choice([repr(rng.uniform(-10, 10)), str(rng.randint(-100, 100)), repr(rng.uniform(-1e30, 1e30))])
    if kind == 'int':
        choices = [str(rng.randint(-5, 300)), str(rng.randint(-2**31, 2**31)), str(rng.randint(0, 2**64 + 5)),
                   str(-rng.randint(0, 2**63 + 5)), '%d.%d' % (rng.randint(-9, 99), rng.randint(0, 99)),
                   '%de%d' % (rng.randint(0, 9), rng.randint(-3, 25)), '-0', '0', '1E2', '255', '256', '-1',
                   '65535', '65536', '127', '-128', '-129', '4294967295', '4294967296', '18446744073709551615',
                   '18446744073709551616', '9223372036854775807', '-9223372036854775808', '1e400', '-2.5e-3']
        return rng.choice(choices)
    choices = [repr(rng.uniform(-1e6, 1e6)), repr(rng.uniform(-1, 1)), str(rng.randint(-1000, 1000)),
               '%de%d' % (rng.randint(1, 9), rng.randint(-330, 330)), '3.4028235e38', '3.4028236e38',
               '1.17549435e-38', '1e-46', '-0', '-0.0', '0.1', '1e999999', '-1e-999999', '123456789012345678901234567890',
               '4.9e-324', '1.7976931348623157e308', '1.8e308', '0.30000000000000004']
    return rng.choice(choices)


def gen_string():
    pieces = ['a', 'B', ' ', 'é', '€', '😀', '\\n', '\\t', '\\b', '\\f', '\\/', '\\\\', '\\"', '\\u0041',
              '\\u00e9', '\\ud83d\\ude00', '\\ud800', '\\udc00', '\\uDBFF\\uDFFF', '\\u0000', 'CAMERA_FOLLOW_YAW_FREE']
    return '"' + ''.join(rng.choice(pieces) for _ in range(rng.randint(0, 6))) + '"'


def gen_enum():
    return rng.choice(['"CAMERA_FOLLOW_YAW_FREE"', '"CAMERA_FOLLOW_YAW_TARGET"', '"CAMERA_FOLLOW_YAW_TARGET"',
                       '"\\u0043AMERA_FOLLOW_YAW_FREE"', '"CAMERA_FOLLOW_YAW_FREE"', '"CAMERA_NONE"', '1'])


def gen_array(n, f):
    return '[' + ws() + (',' + ws()).join(f() for _ in range(n)) + ws() + ']'


def gen_inner():
    keys = []
    for k in rng.sample(['a', 'b', 'name', 'zz'], rng.randint(0, 4)):
        v = {'a': lambda: gen_number('int'), 'b': lambda: gen_number('float'), 'name': gen_string,
             'zz': gen_any}[k]()
        keys.append('"%s"%s:%s%s' % (k, ws(), ws(), v))
    return '{' + ws() + (',' + ws()).join(keys) + ws() + '}'


def gen_any(d=0):
    r = rng.random()
    if d > 3 or r < 0.4:
        return rng.choice([gen_number('float'), gen_string(), 'true', 'false', 'null'])
    if r < 0.7:
        return gen_array(rng.randint(0, 3), lambda: gen_any(d + 1))
    return '{' + ','.join('"k%d":%s' % (i, gen_any(d + 1)) for i in range(rng.randint(0, 3))) + '}'


def gen_deep():
    d = rng.choice([MAX_DEPTH - 2, MAX_DEPTH - 1, MAX_DEPTH, MAX_DEPTH + 1])
    return '[' * d + ']' * d


def wrong():
    return rng.choice(['true', 'null', '"x"', '[]', '{}', '1', '[1,2]', '-1'])


FIELD_GEN = {
    'u8v': lambda: gen_number('int'), 'u16v': lambda: gen_number('int'), 'u32v': lambda: gen_number('int'),
    'u64v': lambda: gen_number('int'), 'i8v': lambda: gen_number('int'), 'i16v': lambda: gen_number('int'),
    'i32v': lambda: gen_number('int'), 'i64v': lambda: gen_number('int'),
    'f32v': lambda: gen_number('float'), 'f64v': lambda: gen_number('float'),
    'flag': lambda: rng.choice(['true', 'false']),
    'v2': lambda: gen_array(rng.choice([2, 2, 2, 1, 3]), lambda: gen_number('float')),
    'v3': lambda: gen_array(rng.choice([3, 3, 3, 2, 4]), lambda: gen_number('float')),
    'v4': lambda: gen_array(rng.choice([4, 4, 4, 3]), lambda: gen_number('float')),
    'text': gen_string,
    'inner': gen_inner,
    'color': lambda: rng.choice([gen_array(4, lambda: gen_number('float')),
                                 '{"r":%s,"a":%s}' % (gen_number('float'), gen_number('float'))]),
    'mode': gen_enum, 'shape_kind': gen_enum,
    'list': lambda: gen_array(rng.choice([0, 1, 2, 4, 4, 5]), lambda: gen_number('int')),
    'items': lambda: gen_array(rng.choice([0, 1, 3, 4]), gen_inner),
    'extra': lambda: rng.choice(['null', gen_inner(), '[]', '[%s]' % gen_inner(), '7']),
    'weights': lambda: rng.choice(['null', '[]', gen_array(rng.randint(1, 5), lambda: gen_number('float')), '{}']),
    'radius': lambda: gen_number('float'),
    'box': lambda: gen_array(3, lambda: gen_number('float')),
    'handle': lambda: gen_number('int'),
    'unknown': lambda: gen_any(),
    'deep': gen_deep,
}


def gen_doc():
    keys = rng.sample(list(FIELD_GEN), rng.randint(1, 7))
    if rng.random() < 0.2:
        keys.append(rng.choice(keys))  # a repeated key
    parts = []
    for k in keys:
        v = wrong() if rng.random() < 0.04 else FIELD_GEN[k]()
        parts.append('"%s"%s:%s%s' % (k, ws(), ws(), v))
    doc = ws() + '{' + ws() + (',' + ws()).join(parts) + ws() + '}' + ws()
    r = rng.random()
    if r < 0.08:  # a syntax mutation: delete, insert or truncate
        i = rng.randrange(len(doc))
        m = rng.random()
        if m < 0.4:
            doc = doc[:i] + doc[i + 1:]
        elif m < 0.8:
            doc = doc[:i] + rng.choice(list(',:[]{}"\\ 0123456789eE.+-tfn\x01')) + doc[i:]
        else:
            doc = doc[:i]
    return doc


with open(OUT, 'w') as out:
    for _ in range(COUNT):
        doc = gen_doc()
        want = model(doc)
        enc = base64.b64encode(doc.encode('utf-8')).decode()
        out.write(enc + '\t' + ('FAIL' if want is None else base64.b64encode(want.encode()).decode()) + '\n')
