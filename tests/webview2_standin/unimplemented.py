#!/usr/bin/env python3
"""Writes, for each named interface of the SDK's WebView2.h, a class `Unimplemented<Name>` that
derives from it and answers E_NOTIMPL to every method of it and of its ancestors (IUnknown's
three excepted). The stand-in derives from these and overrides only what the shell calls, so the
declarations stay the SDK's own and follow its version.

    unimplemented.py WebView2.h out.h Interface...
"""
import re
import sys

INTERFACE = re.compile(r'MIDL_INTERFACE\("[^"]+"\)\s*(\w+)\s*:\s*public\s+(\w+)\s*\{(.*?)\n\s*\};',
                       re.S)
METHOD = re.compile(r'virtual\s+(?:/\*.*?\*/\s*)?HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\s*\((.*?)\)\s*=\s*0;',
                    re.S)


def parameter_types(parameters):
    parameters = re.sub(r'/\*.*?\*/', ' ', parameters, flags=re.S).strip()
    if parameters in ('', 'void'):
        return ''
    # A parameter's name is its last word: dropping it keeps -Wunused-parameter quiet.
    types = [re.sub(r'\s*\b\w+\s*$', '', p.strip()) for p in parameters.split(',')]
    return ', '.join(' '.join(t.split()) for t in types)


def main():
    header, out, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    text = open(header, encoding='utf-8', errors='replace').read()
    interfaces = {m.group(1): (m.group(2), m.group(3)) for m in INTERFACE.finditer(text)}
    lines = ['// Generated from WebView2.h by unimplemented.py; do not edit.', '#pragma once', '']
    for name in names:
        methods = []
        current = name
        while current in interfaces:
            base, body = interfaces[current]
            methods = [(m.group(1), parameter_types(m.group(2))) for m in METHOD.finditer(body)] + methods
            current = base
        if current != 'IUnknown':
            sys.exit(f'{name}: no chain to IUnknown in {header} (stopped at {current})')
        lines.append(f'class Unimplemented{name} : public {name} {{')
        lines.append('  public:')
        for method, types in methods:
            lines.append(f'    HRESULT STDMETHODCALLTYPE {method}({types}) override {{ return E_NOTIMPL; }}')
        lines.append('};')
        lines.append('')
    open(out, 'w').write('\n'.join(lines))


if __name__ == '__main__':
    main()
