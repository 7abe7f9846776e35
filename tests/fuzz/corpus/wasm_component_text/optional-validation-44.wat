(component (core type $ft (func))
    (canon optional.present (core type $ft) (core global)))
