(component (type $R (resource (rep i32)))
  (component $C
    (import "x" (type $x (sub resource)))
    (export "y" (type $x)))
  (instance $c (instantiate $C (with "x" (type $R))))
  (alias export $c "y" (type $R2))
  (core func (canon resource.rep $R2)))
