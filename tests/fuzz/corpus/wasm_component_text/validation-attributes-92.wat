(component quote
    "(import \"a\" (external-id \"x\") (external-id \"y\") (func))")
