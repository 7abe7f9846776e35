(component (import "i" (instance $i))
    (canon optional.present (instance $i) (core global)))
