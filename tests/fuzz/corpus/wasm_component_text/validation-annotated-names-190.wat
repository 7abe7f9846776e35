(component (import "a" (type $a (sub resource)))
  (import "[constructor]a" (func (result (own $a)))))
