(component (import "a" (type (sub resource)))
  (import "[static]a.b" (func (param "x" u32) (result string))))
