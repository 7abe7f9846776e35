(component (import "T" (type $T (sub resource)))
  (type $LO1 (list (own $T)))
  (import "f" (func $f (param "x" $LO1)))
  (component $c
    (import "T" (type $T (sub resource)))
    (type $LO2 (list (own $T)))
    (import "g" (func (param "x" $LO2))))
  (instance (instantiate $c (with "T" (type $T)) (with "g" (func $f)))))
