(component (component $c)
    (canon optional.present (component $c) (core global)))
