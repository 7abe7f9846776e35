(component quote
    "(import \"a\" (external-id \"\\zz\") (func))")
