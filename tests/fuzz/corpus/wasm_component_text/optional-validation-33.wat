(component (core module $m)
    (canon optional.present (core module $m) (core global)))
