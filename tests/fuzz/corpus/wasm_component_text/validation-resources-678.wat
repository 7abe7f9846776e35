(component (type $x (own 100)))
