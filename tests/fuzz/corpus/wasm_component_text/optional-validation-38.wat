(component (core module $M)
    (core instance $i (instantiate $M))
    (canon optional.present (core instance $i) (core global)))
