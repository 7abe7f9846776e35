(component (type $T (func))
    (instance (type $T)))
