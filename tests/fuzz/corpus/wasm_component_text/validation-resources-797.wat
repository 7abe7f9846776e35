(component (import "T" (type $T (sub resource)))
    (core func (canon resource.rep $T)))
