(component (type (instance
    (export "a" (implements "a:b/c") (external-id "id") (func)))))
