(component quote
    "(import \"x\" (func $x))"
    "(component (export \"x\" (func $x)))")
