(component (import "t" (type $t (sub resource)))
    (canon optional.present (type $t) (core global)))
