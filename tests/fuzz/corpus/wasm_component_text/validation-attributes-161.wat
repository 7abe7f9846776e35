(component (type (component (export "a" (implements "") (instance)))))
