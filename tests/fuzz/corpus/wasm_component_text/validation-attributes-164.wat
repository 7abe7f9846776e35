(component (type (instance (export "a" (implements "a:b/c") (func)))))
