(component (component $C
    (type $R (resource (rep i32)))
    (export "r" (type $R)))
  (instance $c (instantiate $C))
  (alias export $c "r" (type $R))
  (core func (canon resource.drop $R)))
