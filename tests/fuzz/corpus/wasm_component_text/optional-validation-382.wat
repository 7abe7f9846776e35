(component (import "i" (instance $i optional))
    (component $Child (import "i" (instance)))
    (instance (instantiate $Child (with "i" (instance $i)))))
