(component (component $c
      (import "x" (type (sub resource))))
    (instance (instantiate $c)))
