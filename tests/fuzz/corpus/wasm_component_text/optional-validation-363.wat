(component (component $Child
      (import "f" (func optional))
      (import "g" (func)))
    (instance (instantiate $Child)))
