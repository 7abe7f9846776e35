(component quote
    "(import \"a\" (implements \"\\zz\") (instance))")
